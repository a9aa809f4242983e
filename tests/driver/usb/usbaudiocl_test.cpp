// The audio class model built from configuration descriptors: every built-in profile and the
// real devices as tables, malformed descriptors that must be skipped rather than read, and the
// configuration of the device with its pipes.
#include "tests/driver/usb/audiofixture.h"
#include "tests/sim/usb/json_value.h"

#include <fstream>
#include <sstream>

namespace audiotest {
namespace {

using sim::usb::AlternateSetting;
using sim::usb::AudioFunction;
using sim::usb::ConfigurationBuilder;
using sim::usb::DeviceDescriptorBuilder;
using sim::usb::UacVersion;

// Start returns the status of bringing the model up for a profile or device, and Model() gives the
// resulting CUSBAudioCL.
class AudioModel : public AudioFixture {};

// ---------------------------------------------------------------------------------------------
// Every profile

struct ModelCase {
    const char* profile;
    NTSTATUS status;
    // 0 here means the class version is not checked, for a profile whose model is refused before a
    // version is known.
    int uac;
    int render;  // interface number, -1 none
    int capture; // interface number, -1 none
    bool shared;
    bool implicit;
    // This counts every alternate setting of the render interface, alternate 0 included.
    ULONG renderAlternates;
    int renderFeedback; // address of alternate 1's feedback endpoint, 0 none
    // The number of streaming interface records in the model's list.
    ULONG records;
};

// Each row states what the model should report after starting the named profile. For profiles that
// are expected to be refused, only the status is checked, plus the class version when uac is not
// 0.
const ModelCase kModelCases[] = {
    {"uac1-fs-duplex", STATUS_SUCCESS, 1, 1, 2, true, true, 3, 0x81, 2},
    {"uac2-hs-duplex", STATUS_SUCCESS, 2, 1, 2, true, true, 3, 0x81, 2},
    {"uac2-hs-output-fb", STATUS_SUCCESS, 2, 1, -1, false, false, 4, 0x81, 1},
    {"uac2-hs-multi-alt", STATUS_SUCCESS, 2, 1, 2, true, true, 5, 0x81, 2},
    {"uac1-fs-continuous", STATUS_SUCCESS, 1, 1, 2, true, true, 3, 0x81, 2},
    {"uac1-fs-pcm8", STATUS_SUCCESS, 1, 1, 2, true, true, 4, 0x81, 2},
    // A processing unit that cannot be linked is no reason to refuse the device.
    {"uac1-fs-processing-last", STATUS_SUCCESS, 1, 1, 2, true, true, 3, 0x81, 2},
    {"uac1-fs-processing-unit", STATUS_SUCCESS, 1, 1, 2, true, true, 3, 0x81, 2},
    {"uac2-hs-two-clocks", STATUS_SUCCESS, 2, 1, 2, false, false, 3, 0x81, 2},
    {"uac2-hs-clock-selector", STATUS_SUCCESS, 2, 1, 2, true, true, 3, 0x81, 2},
    {"uac2-hs-output-768k", STATUS_SUCCESS, 2, 1, -1, false, false, 4, 0x81, 1},
    {"uac2-hs-implicit-fb", STATUS_SUCCESS, 2, 1, 2, true, true, 3, 0, 2},
    // The OUT interface lists its feedback endpoint first and is still the render interface.
    {"uac2-hs-feedback-first", STATUS_SUCCESS, 2, 1, 2, true, true, 3, 0x81, 2},
    {"uac2-hs-capture-only", STATUS_SUCCESS, 2, -1, 1, false, false, 0, 0, 1},
    {"uac2-hs-ac-only", STATUS_SUCCESS, 2, -1, -1, false, false, 0, 0, 0},
    {"uac2-hs-as-alt0-only", STATUS_NOT_SUPPORTED, 2, -1, -1, false, false, 0, 0, 1},
    {"uac2-hs-interface-gap", STATUS_SUCCESS, 2, 1, -1, false, false, 3, 0x81, 1},
    {"uac2-hs-alt-gap", STATUS_SUCCESS, 2, 1, 2, true, true, 2, 0x81, 2},
    {"uac2-hs-two-capture", STATUS_SUCCESS, 2, 1, 2, true, true, 3, 0x81, 3},
    {"special-2e7a-0c3d", STATUS_SUCCESS, 2, 1, -1, false, false, 3, 0, 1},
    {"special-2e7a-0c3d-class1", STATUS_NOT_SUPPORTED, 0, -1, -1, false, false, 0, 0, 0},
    {"special-0499-1504", STATUS_SUCCESS, 2, 1, 2, true, true, 3, 0x81, 2},
    {"special-20b1-0002", STATUS_SUCCESS, 2, 1, 2, true, true, 3, 0x81, 2},
    {"special-054c-09d5", STATUS_SUCCESS, 2, 1, -1, false, false, 4, 0x81, 1},
    {"special-0944-020a", STATUS_SUCCESS, 2, 1, 2, true, true, 2, 0, 2},
};

TEST_F(AudioModel, EveryProfileIsModelledAsItsDescriptorsSay) {
    for (const ModelCase& c : kModelCases) {
        SCOPED_TRACE(c.profile);
        ASSERT_EQ(Start(c.profile, false), c.status);
        CUSBAudioCL& m = Model();
        if (c.uac != 0) {
            EXPECT_EQ(m.IsAudioClass2(), c.uac == 2);
        }
        // A refused start leaves nothing further to compare.
        if (!NT_SUCCESS(c.status))
            continue;
        // The release is the bcd class version: 0x0200 for UAC2 and 0x0100 for UAC1.
        EXPECT_EQ(m.GetAudioClassRelease(), c.uac == 2 ? 0x0200 : 0x0100);
        StreamingInterfaceRecord* render = m.GetRenderInterface();
        StreamingInterfaceRecord* capture = m.GetCaptureInterface();
        EXPECT_EQ(render != nullptr ? render->interfaceNumber : -1, c.render);
        EXPECT_EQ(capture != nullptr ? capture->interfaceNumber : -1, c.capture);
        EXPECT_EQ(m.IsSharedClock(), c.shared);
        EXPECT_EQ(m.IsImplicitFeedbackMode(), c.implicit);
        EXPECT_EQ(m.GetStreamingInterfaceCount(), c.records);
        if (render != nullptr) {
            EXPECT_EQ(render->isInput, 0);
            EXPECT_EQ(render->alternateCount, c.renderAlternates);
            // Alternate 1 stands for the render interface, so every profile that has one gives it
            // at least two alternates.
            PUSB_ENDPOINT_DESCRIPTOR fb = render->alternates[1].feedbackEndpoint;
            EXPECT_EQ(fb != nullptr ? fb->bEndpointAddress : 0, c.renderFeedback);
            ASSERT_NE(render->alternates[1].dataEndpoint, nullptr);
            EXPECT_TRUE(
                USB_ENDPOINT_DIRECTION_OUT(render->alternates[1].dataEndpoint->bEndpointAddress));
            // The render stream enters the audio function, so it links to an input terminal. The
            // capture stream links to an output terminal.
            EXPECT_TRUE(render->terminal->IsInputTerminal());
        }
        if (capture != nullptr) {
            EXPECT_EQ(capture->isInput, 1);
            EXPECT_FALSE(capture->terminal->IsInputTerminal());
        }
        // Every record has its terminal; under UAC2 the terminal has its clock.
        for (StreamingInterfaceRecord* r = m.GetStreamingInterfaces(); r != nullptr; r = r->next) {
            ASSERT_NE(r->terminal, nullptr);
            EXPECT_EQ(r->terminal->GetClock() != nullptr, m.IsAudioClass2());
            // Alternate 0 of every streaming interface is the zero-bandwidth setting and carries
            // no data endpoint.
            EXPECT_EQ(r->alternates[0].dataEndpoint, nullptr);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The real devices, against what their published descriptions say

std::string ReadText(const std::string& path) {
    // A file that cannot be opened yields empty text rather than an error.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "explicit", "implicit" or "none", as the published descriptions name a stream's pacing.
std::string SyncOf(CUSBAudioCL& m, const StreamingInterfaceRecord* r) {
    // Pacing is judged on alternate 1. A feedback endpoint makes the pacing explicit. Otherwise it
    // is implicit only when the capture interface's data endpoint has its usage bits set to
    // implicit feedback. The capture record is judged by that same test.
    const AlternateSettingEntry& e = r->alternates[1];
    if (e.feedbackEndpoint != nullptr)
        return "explicit";
    const StreamingInterfaceRecord* capture = m.GetCaptureInterface();
    const bool implicitCapture =
        capture != nullptr && capture->alternates[1].dataEndpoint != nullptr &&
        (capture->alternates[1].dataEndpoint->bmAttributes & USB_ENDPOINT_USAGE_MASK) ==
            USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK;
    return implicitCapture ? "implicit" : "none";
}

TEST_F(AudioModel, RealDevicesMatchTheirPublishedDescriptions) {
    // Each named device is loaded at the bus speed it reports.
    const std::pair<const char*, Speed> devices[] = {
        {"rode_ai1_uac1_fs_async_3byte_fb", Speed::Full},
        {"schiit_hel_uac2_hs_explicit_fb", Speed::High},
        {"rtx6001_uac2_hs_implicit_fb_16_24_32bit", Speed::High},
    };
    for (const auto& [name, speed] : devices) {
        SCOPED_TRACE(name);
        // The expected values come from a facts file next to the device's descriptors.
        testjson::Value facts =
            testjson::Parse(ReadText(std::string(VLOR_DEVICES_DIR) + "/" + name + ".facts.json"));
        ASSERT_EQ(Start(RealDevice(name, speed)), STATUS_SUCCESS);
        CUSBAudioCL& m = Model();
        // The descriptor fields are cast to USHORT so that they compare as plain numbers with the
        // parsed integers.
        EXPECT_EQ(USHORT(m.GetDeviceDescriptor().idVendor), facts["vendorId"].Int());
        EXPECT_EQ(USHORT(m.GetDeviceDescriptor().idProduct), facts["productId"].Int());
        EXPECT_EQ(m.IsAudioClass2() ? 2 : 1, facts["uacVersion"].Int());
        EXPECT_EQ(m.IsHighSpeed(), facts["speed"].string == "high");
        const auto& expected = facts["streamingInterfaces"].array;
        // Records are walked in list order, so the facts must list the streaming interfaces in
        // that same order.
        ASSERT_EQ(m.GetStreamingInterfaceCount(), expected.size());
        const StreamingInterfaceRecord* r = m.GetStreamingInterfaces();
        for (const testjson::Value& s : expected) {
            SCOPED_TRACE(s["interface"].Int());
            EXPECT_EQ(r->interfaceNumber, s["interface"].Int());
            EXPECT_EQ(r->isInput ? "capture" : "playback", s["direction"].string);
            EXPECT_EQ(r->alternates[1].dataEndpoint->bEndpointAddress, s["endpoint"].Int());
            EXPECT_EQ(SyncOf(m, r), s["sync"].string);
            if (s.Has("feedbackEndpoint")) {
                ASSERT_NE(r->alternates[1].feedbackEndpoint, nullptr);
                EXPECT_EQ(r->alternates[1].feedbackEndpoint->bEndpointAddress,
                          s["feedbackEndpoint"].Int());
            }
            const auto& alts = s["alternateSettings"].array;
            // The facts leave out alternate 0, so the model holds one more alternate than they
            // list.
            ASSERT_EQ(r->alternateCount, alts.size() + 1);
            for (const testjson::Value& a : alts) {
                AlternateFormat f;
                ASSERT_TRUE(m.GetAlternateFormat(r, ULONG(a["alternate"].Int()), &f));
                EXPECT_EQ(f.channels, ULONG(a["channels"].Int()));
                EXPECT_EQ(f.subslotBytes, ULONG(a["subslotBytes"].Int()));
                EXPECT_EQ(f.bits, ULONG(a["bits"].Int()));
                // The format tag, the format bitmap and the rate list are checked only where the
                // facts give them.
                if (a.Has("wFormatTag")) {
                    EXPECT_EQ(f.formatTag, a["wFormatTag"].Int());
                }
                if (a.Has("bmFormats")) {
                    EXPECT_EQ(f.formats, ULONG(a["bmFormats"].Int()));
                }
                if (a.Has("rates")) {
                    ASSERT_EQ(f.rateCount, a["rates"].array.size());
                    for (ULONG i = 0; i < f.rateCount; ++i) {
                        // Rates are read one at a time by index within the alternate.
                        EXPECT_EQ(m.GetAlternateRate(r, ULONG(a["alternate"].Int()), i),
                                  ULONG(a["rates"].array[i].Int()));
                    }
                }
            }
            // The record pointer advances in step with the facts array.
            r = r->next;
        }
    }
}

// The Schiit's AudioControl header claims 256 bytes for a 126-byte interface; its entities are
// still all read, and none from the streaming interfaces behind it.
TEST_F(AudioModel, OverstatedAudioControlLengthIsBoundedByTheInterface) {
    ASSERT_EQ(Start(RealDevice("schiit_hel_uac2_hs_explicit_fb", Speed::High)), STATUS_SUCCESS);
    std::vector<int> ids;
    for (CUSBAudioEntity* e = Model().GetEntities(); e != nullptr; e = e->next)
        ids.push_back(e->GetID());
    // The entities are listed in descriptor order. Reading stops at the end of the interface, not
    // at the header's claimed length.
    EXPECT_EQ(ids, (std::vector<int>{1, 5, 7, 11, 13, 17, 18, 22}));
    EXPECT_FALSE(Model().IsSharedClock()); // playback on clock 18, capture on clock 22
}

// ---------------------------------------------------------------------------------------------
// Malformed descriptors

struct Surgery {
    // Describes the case in the failure trace.
    const char* what;
    const char* profile;
    // Edits the raw configuration bytes of the profile in place.
    std::function<void(Bytes&)> cut;
    NTSTATUS status;
    // Optional; when set, it runs against the model after a start that matched the expected
    // status.
    std::function<void(CUSBAudioCL&)> check;
};

// A linear search by interface number that returns nullptr when nothing matches. The checks below
// dereference the result directly, so each relies on the record existing.
StreamingInterfaceRecord* Record(CUSBAudioCL& m, UCHAR number) {
    for (StreamingInterfaceRecord* r = m.GetStreamingInterfaces(); r != nullptr; r = r->next)
        if (r->interfaceNumber == number)
            return r;
    return nullptr;
}

bool HasEntity(CUSBAudioCL& m, UCHAR id) {
    return m.FindEntity(id) != nullptr;
}

// Each case damages one descriptor in a fresh copy of a profile. It then expects either a refusal
// or a model that ignores exactly the damaged part while reading no byte beyond it.
TEST_F(AudioModel, MalformedDescriptorsAreSkippedNotRead) {
    const Surgery cases[] = {
        {"UAC2 AS_GENERAL without bNrChannels: the alternate has no format", "uac2-hs-duplex",
         [](Bytes& c) {
             // FindIn locates the descriptor by interface, alternate, type and subtype. Shorten
             // trims it to 10 bytes, which ends a UAC2 AS_GENERAL just before bNrChannels.
             Shorten(c, FindIn(c, 1, 2, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL), 10);
         },
         STATUS_SUCCESS,
         [](CUSBAudioCL& m) {
             AlternateFormat f;
             EXPECT_FALSE(m.GetAlternateFormat(Record(m, 1), 2, &f));
             // Only the damaged alternate loses its format; alternate 1 is untouched.
             EXPECT_TRUE(m.GetAlternateFormat(Record(m, 1), 1, &f));
         }},
        {"alternate 1 without a usable AS_GENERAL has no terminal", "uac2-hs-duplex",
         [](Bytes& c) {
             // Three bytes leave no bTerminalLink. The render interface then links to no terminal,
             // and the whole device is refused.
             Shorten(c, FindIn(c, 1, 1, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL), 3);
         },
         STATUS_NOT_SUPPORTED, nullptr},
        {"UAC1 AS_GENERAL without wFormatTag", "uac1-fs-duplex",
         [](Bytes& c) {
             // In a UAC1 AS_GENERAL, wFormatTag occupies bytes 5 and 6, so six bytes keep only
             // half of it.
             Shorten(c, FindIn(c, 2, 2, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL), 6);
         },
         STATUS_SUCCESS,
         [](CUSBAudioCL& m) {
             AlternateFormat f;
             EXPECT_FALSE(m.GetAlternateFormat(Record(m, 2), 2, &f));
         }},
        {"UAC1 rate list shorter than bSamFreqType", "uac1-fs-duplex",
         [](Bytes& c) {
             size_t at = FindIn(c, 1, 2, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE);
             // UAC1 rates take three bytes each, so removing three bytes drops exactly the last
             // announced rate.
             Shorten(c, at, uint8_t(c[at] - 3)); // five rates announced, four present
         },
         STATUS_SUCCESS,
         [](CUSBAudioCL& m) {
             AlternateFormat f;
             EXPECT_FALSE(m.GetAlternateFormat(Record(m, 1), 2, &f));
             // Asking for the fifth rate, which is index 4, gives 0 once that rate is absent.
             EXPECT_EQ(m.GetAlternateRate(Record(m, 1), 2, 4), 0u);
             ULONG lo = 0, hi = 0xFFFFFFFF;
             EXPECT_EQ(m.GetSampleRateRange(Record(m, 1), &lo, &hi), STATUS_SUCCESS);
             EXPECT_EQ(hi, 96000u); // from alternate 1 alone
         }},
        {"UAC1 continuous range without its upper rate", "uac1-fs-continuous",
         [](Bytes& c) {
             size_t at = FindIn(c, 2, 1, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE);
             // A UAC1 continuous format is an 8-byte header followed by a 3-byte lower rate and a
             // 3-byte upper rate. Eleven bytes keep the lower rate only.
             Shorten(c, at, 11);
         },
         STATUS_SUCCESS,
         [](CUSBAudioCL& m) {
             AlternateFormat f;
             EXPECT_FALSE(m.GetAlternateFormat(Record(m, 2), 1, &f));
         }},
        {"UAC2 alternate of 0 channels is left out", "uac2-hs-duplex",
         [](Bytes& c) {
             // Byte 10 of a UAC2 AS_GENERAL is bNrChannels.
             c[FindIn(c, 1, 2, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL) + 10] = 0;
         },
         STATUS_SUCCESS,
         [](CUSBAudioCL& m) {
             AlternateFormat f;
             EXPECT_FALSE(m.GetAlternateFormat(Record(m, 1), 2, &f));
             ULONG channels = 0, bits = 0;
             // With alternate 2 left out, the best 48000 Hz PCM format has to come from alternate
             // 1.
             EXPECT_EQ(m.GetBestFormat(FALSE, kFormatTagPcm, 48000, &channels, &bits),
                       STATUS_SUCCESS);
             EXPECT_EQ(bits, 16u); // the 32-bit container of alternate 2 is gone
         }},
        {"UAC2 alternate with a 0-byte subslot is left out", "uac2-hs-duplex",
         [](Bytes& c) {
             // Byte 4 of a UAC2 format type descriptor is bSubslotSize.
             c[FindIn(c, 2, 2, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE) + 4] = 0;
         },
         STATUS_SUCCESS,
         [](CUSBAudioCL& m) {
             AlternateFormat f;
             EXPECT_FALSE(m.GetAlternateFormat(Record(m, 2), 2, &f));
         }},
        {"UAC1 alternate of 0 channels is left out", "uac1-fs-duplex",
         [](Bytes& c) {
             c[FindIn(c, 2, 1, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE) + 4] = 0;
         },
         STATUS_SUCCESS,
         [](CUSBAudioCL& m) {
             AlternateFormat f;
             EXPECT_FALSE(m.GetAlternateFormat(Record(m, 2), 1, &f));
         }},
        {"UAC2 input terminal without bmControls is skipped", "uac2-hs-duplex",
         [](Bytes& c) {
             // IT 4, the line input: not a streaming terminal, so the device still works.
             size_t at = FindIn(c, 0, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_INPUT_TERMINAL, 1);
             // Byte 3 is bTerminalID. The last FindIn argument picks an occurrence, and the second
             // input terminal here must be terminal 4.
             ASSERT_EQ(c[at + 3], 4);
             // A UAC2 input terminal is 17 bytes, with bmControls at bytes 14 and 15. Fifteen
             // bytes split bmControls.
             Shorten(c, at, 15);
         },
         STATUS_SUCCESS,
         [](CUSBAudioCL& m) {
             EXPECT_FALSE(HasEntity(m, 4));
             EXPECT_TRUE(HasEntity(m, 5)); // its feature unit stays, unlinked
             // The feature unit named terminal 4 as its source, so with that terminal dropped its
             // source stays unresolved.
             EXPECT_EQ(m.FindEntity(5)->AsFeatureUnit()->GetSource(), nullptr);
         }},
        {"UAC2 output terminal without bmControls is skipped", "uac2-hs-duplex",
         [](Bytes& c) {
             size_t at = FindIn(c, 0, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_OUTPUT_TERMINAL, 0);
             ASSERT_EQ(c[at + 3], 3);
             // A UAC2 output terminal is 12 bytes, with bmControls at bytes 9 and 10. Ten bytes
             // split it.
             Shorten(c, at, 10);
         },
         STATUS_SUCCESS, [](CUSBAudioCL& m) { EXPECT_FALSE(HasEntity(m, 3)); }},
        {"clock selector whose baCSourceID runs past bLength is skipped", "uac2-hs-clock-selector",
         [](Bytes& c) {
             size_t at = FindIn(c, 0, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO2_AC_CLOCK_SELECTOR);
             // Byte 4 is bNrInPins. Nine pins would need nine source bytes after it, far past this
             // descriptor's end.
             c[at + 4] = 9; // nine inputs in a descriptor that holds two
         },
         // Both terminals name the selector as their clock: without it no stream has a clock.
         STATUS_NOT_SUPPORTED, nullptr},
        {"endpoint descriptor of 5 bytes is not an endpoint", "uac2-hs-duplex",
         [](Bytes& c) { Shorten(c, FindIn(c, 2, 2, USB_ENDPOINT_DESCRIPTOR_TYPE), 5); },
         STATUS_SUCCESS,
         [](CUSBAudioCL& m) { EXPECT_EQ(Record(m, 2)->alternates[2].dataEndpoint, nullptr); }},
        {"EP_GENERAL of 3 bytes is not read", "uac1-fs-duplex",
         [](Bytes& c) {
             // Three bytes hold only the length, type and subtype of EP_GENERAL, so its fields
             // cannot be read.
             Shorten(c, FindIn(c, 1, 1, USB_AUDIO_CS_ENDPOINT, USB_AUDIO_EP_GENERAL), 3);
         },
         STATUS_SUCCESS,
         [](CUSBAudioCL& m) { EXPECT_EQ(Record(m, 1)->alternates[1].endpointGeneral, nullptr); }},
        {"UAC2 high-speed data endpoint with bInterval 5 is no data endpoint", "uac2-hs-duplex",
         [](Bytes& c) { c[FindIn(c, 1, 2, USB_ENDPOINT_DESCRIPTOR_TYPE) + 6] = 5; }, STATUS_SUCCESS,
         [](CUSBAudioCL& m) {
             EXPECT_EQ(Record(m, 1)->alternates[2].dataEndpoint, nullptr);
             EXPECT_NE(Record(m, 1)->alternates[1].dataEndpoint, nullptr);
         }},
        {"bNumEndpoints beyond the alternate does not reach into the next one", "uac2-hs-duplex",
         [](Bytes& c) { c[FindIn(c, 2, 1, USB_INTERFACE_DESCRIPTOR_TYPE) + 4] = 3; },
         STATUS_SUCCESS,
         [](CUSBAudioCL& m) {
             const AlternateSettingEntry& e = Record(m, 2)->alternates[1];
             EXPECT_EQ(e.feedbackEndpoint, nullptr);
             EXPECT_EQ(e.dataEndpoint, Record(m, 2)->alternates[1].dataEndpoint);
             // The data endpoint that was found lies before the next alternate's interface
             // descriptor, so it belongs to this alternate.
             EXPECT_LT(
                 reinterpret_cast<const UCHAR*>(e.dataEndpoint),
                 reinterpret_cast<const UCHAR*>(Record(m, 2)->alternates[2].interfaceDescriptor));
         }},
        {"a UAC2 clock source in a UAC1 AudioControl block ends the entity list", "uac1-fs-duplex",
         [](Bytes& c) {
             size_t at = FindIn(c, 0, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_OUTPUT_TERMINAL, 0);
             // Copies the output terminal descriptor, whose length is its first byte, and appends
             // an 8-byte UAC2 clock source after it. Replace then puts both back in place of the
             // terminal.
             Bytes both(c.begin() + long(at), c.begin() + long(at) + c[at]);
             const Bytes clock{8, USB_AUDIO_CS_INTERFACE, USB_AUDIO2_AC_CLOCK_SOURCE, 0x10, 3, 7, 0,
                               0};
             both.insert(both.end(), clock.begin(), clock.end());
             Replace(c, at, both);
         },
         // The capture terminal (6) is never created, so the capture interface links to nothing.
         STATUS_NOT_SUPPORTED, nullptr},
        {"bTerminalLink naming a feature unit is refused", "uac2-hs-duplex",
         [](Bytes& c) { c[FindIn(c, 1, 1, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL) + 3] = 2; },
         STATUS_NOT_SUPPORTED, nullptr},
        {"a terminal clocked by a feature unit has no clock", "uac2-hs-duplex",
         [](Bytes& c) {
             size_t at = FindIn(c, 0, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_INPUT_TERMINAL, 0);
             // Byte 7 of a UAC2 input terminal is bCSourceID, pointed here at the feature unit.
             c[at + 7] = 2;
         },
         STATUS_NOT_SUPPORTED, nullptr},
        {"AudioControl header cut before wTotalLength", "uac2-hs-duplex",
         [](Bytes& c) {
             // A UAC2 header holds wTotalLength at bytes 6 and 7, so seven bytes keep only half of
             // it.
             Shorten(c, FindIn(c, 0, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_HEADER), 7);
         },
         STATUS_NOT_SUPPORTED, nullptr},
        {"no header right after the AudioControl interface", "uac2-hs-duplex",
         [](Bytes& c) { c[FindIn(c, 0, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_HEADER) + 2] = 2; },
         STATUS_NOT_SUPPORTED, nullptr},
    };
    for (const Surgery& s : cases) {
        SCOPED_TRACE(s.what);
        DeviceProfile p = Profile(s.profile);
        s.cut(p.descriptors.configuration);
        // The cut must leave the configuration's total length consistent, so any refusal comes
        // from the damaged descriptor and not from the configuration size.
        ASSERT_EQ(sim::usb::CheckConfiguration(p.descriptors.configuration).find("wTotalLength"),
                  std::string::npos);
        ASSERT_EQ(Start(std::move(p), false), s.status);
        if (s.check)
            s.check(Model());
    }
}

// Older UAC1 descriptors leave a feedback endpoint's usage bits clear; listed first, it is still
// not taken for the data endpoint, and the interface stays a render interface.
TEST_F(AudioModel, Uac1FeedbackEndpointListedFirstIsNotTheDataEndpoint) {
    // Builds a UAC1 full-speed function with a single alternate whose feedback endpoint is listed
    // ahead of its data endpoint.
    AudioFunction fn(UacVersion::Uac1, Speed::Full);
    AlternateSetting alt{.rates = {44100, 48000}, .endpoint = 0x02};
    alt.feedback = sim::usb::FeedbackEndpoint{.address = 0x83};
    alt.feedbackFirst = true;
    fn.ControlInterface(0)
        .Add(sim::usb::InputTerminal{.id = 1})
        .Add(sim::usb::OutputTerminal{.id = 2, .source = 1})
        .Add(sim::usb::StreamingInterface{.number = 1, .terminalLink = 1, .alternates = {alt}});
    Bytes config = ConfigurationBuilder().Audio(fn).Build();
    // A subtype of -1 matches any endpoint, and occurrence 0 is the first one, which is the
    // feedback endpoint because it is listed first.
    size_t feedback = FindIn(config, 1, 1, USB_ENDPOINT_DESCRIPTOR_TYPE, -1, 0);
    ASSERT_EQ(config[feedback + 2], 0x83);
    // Byte 3 is bmAttributes. Plain isochronous clears both the sync-type bits and the usage bits,
    // so the endpoint is recognisable only by its direction and position.
    config[feedback + 3] = USB_ENDPOINT_TYPE_ISOCHRONOUS; // usage bits clear
    // A USB 1.1 device descriptor goes with the full-speed configuration.
    ASSERT_EQ(Start(FromBytes(DeviceDescriptorBuilder().Usb(0x0110).Ids(0x1234, 0x0001).Build(),
                              config, Speed::Full)),
              STATUS_SUCCESS);
    const StreamingInterfaceRecord* r = Model().GetRenderInterface();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Model().GetCaptureInterface(), nullptr);
    EXPECT_EQ(r->alternates[1].dataEndpoint->bEndpointAddress, 0x02);
    ASSERT_NE(r->alternates[1].feedbackEndpoint, nullptr);
    EXPECT_EQ(r->alternates[1].feedbackEndpoint->bEndpointAddress, 0x83);
}

// Separate clocks and a capture endpoint that paces playback: implicit feedback without a
// shared clock.
TEST_F(AudioModel, ImplicitFeedbackComesFromTheCaptureEndpointUsage) {
    DeviceProfile p = Profile("uac2-hs-two-clocks");
    Bytes& c = p.descriptors.configuration;
    // Setting the usage bits of the capture data endpoint (byte 3) is all it takes to mark
    // implicit feedback. The two clocks stay separate.
    c[FindIn(c, 2, 1, USB_ENDPOINT_DESCRIPTOR_TYPE) + 3] |= USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK;
    ASSERT_EQ(Start(std::move(p)), STATUS_SUCCESS);
    EXPECT_FALSE(Model().IsSharedClock());
    EXPECT_TRUE(Model().IsImplicitFeedbackMode());
}

// A selector among whose inputs is itself: linked as a clock that answers no rate, and never
// recursed through.
TEST_F(AudioModel, ClockSelectorLoopAnswersNoRate) {
    DeviceProfile p = Profile("uac2-hs-clock-selector");
    Bytes& c = p.descriptors.configuration;
    size_t at = FindIn(c, 0, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO2_AC_CLOCK_SELECTOR);
    // Byte 3 is the selector's own ID and byte 6 its second input, so the selector now lists
    // itself.
    c[at + 6] = c[at + 3]; // input 2 is the selector itself
    ASSERT_EQ(Start(std::move(p)), STATUS_SUCCESS);
    CUSBAudioCL& m = Model();
    EXPECT_EQ(m.IsSampleRateSupported(48000), STATUS_INVALID_PARAMETER);
    ULONG lo = 0, hi = 0xFFFFFFFF;
    EXPECT_EQ(m.GetSampleRateRange(m.GetRenderInterface(), &lo, &hi), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(m.IsClockStable(FALSE));
    EXPECT_NE(m.SetDeviceSampleRate(48000), STATUS_SUCCESS);
    // Every rate query fails inside the model, so no control request ever reaches the device.
    EXPECT_TRUE(Requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Configuration and pipes

TEST_F(AudioModel, ConfigurationSelectsTheAudioInterfacesOrEveryInterface) {
    struct Case {
        const char* profile;
        UCHAR otherEndpoint; // an endpoint of an interface outside the audio function
        // Whether the model is expected to hold a pipe for that outside endpoint.
        bool configured;
    };
    const Case cases[] = {
        {"special-0499-1504", 0x84, true},
        {"special-054c-09d5", 0x83, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ASSERT_EQ(Start(c.profile), STATUS_SUCCESS);
        // For these listed devices every interface is selected, so an endpoint outside the audio
        // function still gets a pipe.
        EXPECT_EQ(Model().FindPipe(c.otherEndpoint) != nullptr, c.configured);
        EXPECT_EQ(Device().CurrentConfiguration(), 1);
    }
    // A device not on the list gets its audio interfaces only: the Rode's HID endpoint has no pipe.
    ASSERT_EQ(Start(RealDevice("rode_ai1_uac1_fs_async_3byte_fb", Speed::Full)), STATUS_SUCCESS);
    EXPECT_EQ(Model().FindPipe(0x85), nullptr);
}

TEST_F(AudioModel, ConfiguredDeviceIsIdleOnAlternateZero) {
    ASSERT_EQ(Start("uac2-hs-duplex"), STATUS_SUCCESS);
    for (const StreamingInterfaceRecord* r = Model().GetStreamingInterfaces(); r != nullptr;
         r = r->next) {
        // Right after configuration no stream is running: every interface sits on alternate 0 and
        // holds no pipes.
        EXPECT_EQ(r->currentAlternate, 0u);
        EXPECT_EQ(Device().CurrentAlternate(r->interfaceNumber), 0);
        EXPECT_EQ(r->dataPipe, nullptr);
        EXPECT_EQ(r->feedbackPipe, nullptr);
    }
    EXPECT_EQ(Model().GetCurrentAlternate(TRUE), 0u);
    EXPECT_EQ(Model().GetCurrentAlternate(FALSE), 0u);
}

TEST_F(AudioModel, InterfaceListHoldsControlThenStreamingInterfaces) {
    ASSERT_EQ(Start("uac2-hs-two-capture", false), STATUS_SUCCESS);
    ULONG count = 0;
    // The list holds the control interface and then each streaming interface in number order, all
    // on alternate 0, and ends in an entry with a null descriptor. The caller owns the list and
    // frees it with ExFreePool.
    PUSBD_INTERFACE_LIST_ENTRY list = Model().CreateAudioInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 4u);
    const UCHAR expected[] = {0, 1, 2, 3};
    for (ULONG i = 0; i < count; ++i) {
        EXPECT_EQ(list[i].InterfaceDescriptor->bInterfaceNumber, expected[i]);
        EXPECT_EQ(list[i].InterfaceDescriptor->bAlternateSetting, 0);
        EXPECT_EQ(list[i].Interface, nullptr);
    }
    // The terminating entry sits at index count, one past the last real entry.
    EXPECT_EQ(list[count].InterfaceDescriptor, nullptr);
    ExFreePool(list);
}

TEST_F(AudioModel, PipeIntervalsAreNormalisedForTheBusSpeed) {
    struct Case {
        bool highSpeed;
        USBD_PIPE_TYPE type;
        UCHAR interval;
        UCHAR normalised;
    };
    // At high speed an isochronous interval is kept within 1 to 4, so 0 becomes 1 and 6 becomes 4.
    // At full speed it is always 1. Interrupt and bulk intervals pass through unchanged.
    const Case cases[] = {
        {true, UsbdPipeTypeIsochronous, 1, 1},  {true, UsbdPipeTypeIsochronous, 4, 4},
        {true, UsbdPipeTypeIsochronous, 0, 1},  {true, UsbdPipeTypeIsochronous, 6, 4},
        {false, UsbdPipeTypeIsochronous, 1, 1}, {false, UsbdPipeTypeIsochronous, 4, 1},
        {false, UsbdPipeTypeIsochronous, 0, 1}, {true, UsbdPipeTypeInterrupt, 9, 9},
        {false, UsbdPipeTypeBulk, 0, 0},
    };
    ASSERT_EQ(Start("uac2-hs-duplex", false), STATUS_SUCCESS);
    CUSBAudioCL& high = Model();
    ASSERT_EQ(Start("uac1-fs-duplex", false), STATUS_SUCCESS);
    CUSBAudioCL& full = Model();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.highSpeed << " " << c.type << " " << int(c.interval));
        USBD_PIPE_INFORMATION pipe{};
        pipe.PipeType = c.type;
        pipe.Interval = c.interval;
        NTSTATUS status = (c.highSpeed ? high : full).NormalizePipeInterval(&pipe);
        EXPECT_EQ(pipe.Interval, c.normalised);
        // The status reports whether the interval had to be changed: success when it stood,
        // STATUS_UNSUCCESSFUL when it was rewritten.
        EXPECT_EQ(status, c.interval == c.normalised ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    }
}

// ---------------------------------------------------------------------------------------------
// The vendor mode request

TEST_F(AudioModel, InterfaceModeGoesToEveryStreamingInterfaceUntilOneRefuses) {
    ASSERT_EQ(Start("uac2-hs-output-fb"), STATUS_SUCCESS);
    ASSERT_EQ(Model().SetInterfaceMode(1), STATUS_SUCCESS);
    // A vendor request (0x41: host to device, vendor type, recipient interface) with request 0,
    // wValue set to the mode, wIndex set to the interface number and no data stage.
    EXPECT_EQ(Packets(Requests()), Packets({{0x41, 0x00, 0x0001, 0x0001, 0}}));
    EXPECT_EQ(Model().GetInterfaceMode(), 1);
    EXPECT_EQ(Device().InterfaceMode(1), 1);
    ASSERT_EQ(Model().RestoreInterfaceMode(), STATUS_SUCCESS);
    // Restoring sends the recorded mode, 1, again, as the same single packet.
    EXPECT_EQ(Packets(Requests()), Packets({{0x41, 0x00, 0x0001, 0x0001, 0}}));

    // The second interface refuses: the first keeps the mode it took.
    DeviceProfile p = Profile("uac2-hs-duplex");
    // Only interface 1 accepts the request, so interface 2 refuses it.
    p.behaviour.vendorModeInterfaces = {1};
    ASSERT_EQ(Start(std::move(p)), STATUS_SUCCESS);
    EXPECT_NE(Model().SetInterfaceMode(1), STATUS_SUCCESS);
    EXPECT_EQ(Packets(Requests()),
              Packets({{0x41, 0x00, 0x0001, 0x0001, 0}, {0x41, 0x00, 0x0001, 0x0002, 0}}));
    // Interface 1 took the mode before interface 2 refused, and it is not rolled back.
    EXPECT_EQ(Model().GetRenderInterface()->interfaceMode, 1);
    EXPECT_EQ(Model().GetCaptureInterface()->interfaceMode, 0);

    // A device without the request: the first interface refuses and nothing else is sent.
    ASSERT_EQ(Start("uac2-hs-duplex"), STATUS_SUCCESS);
    EXPECT_NE(Model().SetInterfaceMode(0), STATUS_SUCCESS);
    // Sending stops at the first refusal, so only one request goes out.
    EXPECT_EQ(Requests().size(), 1u);
    ASSERT_EQ(Start("uac2-hs-ac-only"), STATUS_SUCCESS);
    // With no streaming interfaces there is nothing to send, and the call succeeds.
    EXPECT_EQ(Model().SetInterfaceMode(0), STATUS_SUCCESS);
    EXPECT_EQ(Model().GetInterfaceMode(), 0);
}

} // namespace
} // namespace audiotest
