// The audio class entities: what they read from their descriptors, how they link, and the exact
// class requests they send for clocks, selectors, connectors, mute and volume.
#include "tests/driver/usb/audiofixture.h"

#include <map>

namespace audiotest {
namespace {

// Fixture for the entity tests. It adds typed lookups of entities by unit ID on the latest model
// and a helper that scripts the device's RANGE replies for one clock. Each Start builds a new
// model, so these helpers act on whichever device was plugged last.
class Entities : public AudioFixture {
  protected:
    // Looks the ID up through FindEntity and records a failed expectation naming the ID when it is
    // absent. In that case it returns nullptr rather than calling the conversion on a null object;
    // otherwise it returns whatever the given As… member gives.
    template <typename T> T* As(UCHAR id, T* (CUSBAudioEntity::*as)()) {
        CUSBAudioEntity* e = Model().FindEntity(id);
        EXPECT_NE(e, nullptr) << "entity " << int(id);
        return e != nullptr ? (e->*as)() : nullptr;
    }
    CUSBAudioFeatureUnit* Feature(UCHAR id) { return As(id, &CUSBAudioEntity::AsFeatureUnit); }
    CUSBAudioTerminal* Terminal(UCHAR id) { return As(id, &CUSBAudioEntity::AsTerminal); }
    CUSBAudioClock* Clock(UCHAR id) { return As(id, &CUSBAudioEntity::AsClock); }
    // Goes through AsClock and then a static_cast, which checks nothing at run time. Use it only
    // with IDs the test knows to be clock selectors in the plugged profile.
    CUSBAudioClockSelector* Selector(UCHAR id) {
        return static_cast<CUSBAudioClockSelector*>(Clock(id));
    }

    // The device answers RANGE of clock `clock` with these subranges (and the count it is told),
    // cut to the request's wLength as a device does.
    void AnswerRanges(UCHAR clock, std::vector<std::array<ULONG, 3>> ranges,
                      std::optional<size_t> announced = {}, std::optional<size_t> sent = {}) {
        // Only class GET requests to an interface (0xA1) with request 2 (RANGE) and wValue 0x0100
        // are answered, and only when the high byte of wIndex names `clock`. Every other request
        // returns nullopt, so the device model still handles it.
        Answer([=](const SetupPacket& s, std::span<const uint8_t>,
                   sim::VirtualTime) -> std::optional<sim::usb::ControlResult> {
            if (s.requestType != 0xA1 || s.request != 2 || s.value != 0x0100 ||
                s.index >> 8 != clock)
                return std::nullopt;
            Bytes b;
            // The two-byte subrange count comes first. `announced` can make it disagree with the
            // body that follows. Each subrange adds 12 bytes (three four-byte values), so two
            // subranges give 2 + 24 = 26 bytes.
            sim::usb::Put16(b, uint32_t(announced.value_or(ranges.size())));
            for (const auto& r : ranges)
                for (ULONG v : r)
                    sim::usb::Put32(b, v);
            // `sent` cuts the built reply first, to model a device that sends less than it built.
            // The wLength cut below then applies as it does on a real device: a 16-byte first
            // request sees only the count and the first 12-byte subrange.
            if (sent)
                b.resize(*sent);
            if (b.size() > s.length)
                b.resize(s.length);
            return sim::usb::ControlResult::Ok(b);
        });
    }
};

// ---------------------------------------------------------------------------------------------
// Descriptors and links

TEST_F(Entities, TopologyIsReadFromTheDescriptors) {
    ASSERT_EQ(Start("uac2-hs-topology"), STATUS_SUCCESS);
    struct Expected {
        int id;
        const char* type;
        const char* name;
        LONG source;
        std::vector<LONG> inputs;
    };
    // Listed in the order of the model's entity chain. A source of -1 means GetSourceID(0) names
    // nothing: input terminals, the clock, and the selector and mixer units reported as Dummy. The
    // output terminals list both their source unit and clock 16 as inputs.
    const Expected expected[] = {
        {16, "ClockSource", "ClockSource(16)", -1, {}}, {1, "InputTerminal", "IT(1)", -1, {16}},
        {2, "FeatureUnit", "Feature(2)", 1, {1}},       {3, "OutputTerminal", "OT(3)", 2, {2, 16}},
        {4, "InputTerminal", "IT(4)", -1, {16}},        {7, "SelectorUnit", "Dummy(7)", -1, {4}},
        {5, "FeatureUnit", "Feature(5)", 7, {7}},       {6, "OutputTerminal", "OT(6)", 5, {5, 16}},
        {8, "MixerUnit", "Dummy(8)", -1, {4}},
    };
    // Walks the chain through `next` and links each entity as it goes. The check after the loop
    // makes the chain end right after the nine expected entries.
    CUSBAudioEntity* e = Model().GetEntities();
    for (const Expected& x : expected) {
        SCOPED_TRACE(x.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->GetID(), x.id);
        EXPECT_STREQ(e->GetTypeName(), x.type);
        char name[32];
        EXPECT_EQ(e->GetName(name, sizeof(name)), STATUS_SUCCESS);
        EXPECT_STREQ(name, x.name);
        EXPECT_EQ(e->GetSourceID(0), x.source);
        std::vector<LONG> inputs;
        for (ULONG i = 0; i < e->GetInputCount(); ++i)
            inputs.push_back(e->GetInputID(i));
        EXPECT_EQ(inputs, x.inputs);
        EXPECT_EQ(e->Link(), STATUS_SUCCESS);
        e = e->next;
    }
    EXPECT_EQ(e, nullptr);

    EXPECT_EQ(Terminal(1)->GetTerminalType(), USB_AUDIO_TERMINAL_USB_STREAMING);
    EXPECT_EQ(Terminal(3)->GetTerminalType(), USB_AUDIO_TERMINAL_SPEAKER);
    EXPECT_EQ(Terminal(4)->GetTerminalType(), USB_AUDIO_TERMINAL_MICROPHONE);
    EXPECT_TRUE(Terminal(4)->IsInputTerminal());
    EXPECT_FALSE(Terminal(6)->IsInputTerminal());
    EXPECT_EQ(Terminal(3)->GetClockSourceID(), 16);
    // The terminal's clock is the same object that Clock(16) finds by ID.
    EXPECT_EQ(Terminal(3)->GetClock(), Clock(16));
    EXPECT_EQ(static_cast<CUSBAudioOutputTerminal*>(Terminal(6))->GetSource(), Feature(5));
    EXPECT_EQ(Feature(5)->GetSource(), Model().FindEntity(7));
    EXPECT_EQ(Model().FindEntity(99), nullptr);
    // FindClock returns nothing for an ID that exists but belongs to a non-clock entity.
    EXPECT_EQ(Model().FindClock(2), nullptr); // a feature unit is no clock
    // Reading and linking the topology sends no class requests; Start cleared the log beforehand.
    EXPECT_TRUE(Requests().empty());
}

// In the UAC1 profile, terminals have no clock ID, clock or control bitmap, and IsConnected gives
// -1. The processing unit's Link reports STATUS_NOT_IMPLEMENTED, yet output terminal 3 still
// returns the unit as its source.
TEST_F(Entities, Uac1EntitiesHaveNoClocksAndProcessingUnitsNeverLink) {
    ASSERT_EQ(Start("uac1-fs-processing-unit"), STATUS_SUCCESS);
    EXPECT_EQ(Terminal(1)->GetClockSourceID(), -1);
    EXPECT_EQ(Terminal(1)->GetClock(), nullptr);
    EXPECT_EQ(Terminal(1)->GetControls(), 0u);
    EXPECT_EQ(Terminal(3)->IsConnected(), -1);
    CUSBAudioEntity* unit = Model().FindEntity(7);
    ASSERT_NE(unit, nullptr);
    EXPECT_STREQ(unit->GetTypeName(), "ProcessingUnit");
    EXPECT_EQ(unit->Link(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(unit->GetSourceID(0), -1);
    EXPECT_EQ(unit->GetInputCount(), 1u);
    EXPECT_EQ(unit->GetInputID(0), 2); // fed by the playback feature unit
    EXPECT_EQ(static_cast<CUSBAudioOutputTerminal*>(Terminal(3))->GetSource(), unit);
    EXPECT_TRUE(Requests().empty());
}

// The buffer is pre-filled with 'x', so any byte written past the given size shows up.
TEST_F(Entities, NamesAreBoundedAndTerminated) {
    ASSERT_EQ(Start("uac2-hs-clock-selector"), STATUS_SUCCESS);
    CUSBAudioEntity* selector = Model().FindEntity(0x20);
    char name[8];
    memset(name, 'x', sizeof(name));
    // Six bytes hold "Clock" plus its terminator. The call still reports the overflow, and byte 6
    // must stay 'x'.
    EXPECT_EQ(selector->GetName(name, 6), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(name, "Clock");
    EXPECT_EQ(name[6], 'x');
    // A zero-sized buffer is refused outright.
    EXPECT_EQ(selector->GetName(name, 0), STATUS_INVALID_PARAMETER);
    char full[20];
    // The ID 0x20 appears in decimal: "ClockSelector(32)" is 17 characters plus a terminator,
    // which fits in 20.
    EXPECT_EQ(selector->GetName(full, sizeof(full)), STATUS_SUCCESS);
    EXPECT_STREQ(full, "ClockSelector(32)");
}

// ---------------------------------------------------------------------------------------------
// Feature units

TEST_F(Entities, FeatureUnitControlBitmaps) {
    // `count` is the expected GetControlCount. Each tuple is channel (0 the master), control
    // number, access kind, and whether HasChannelControl should say yes.
    struct Case {
        const char* profile;
        UCHAR unit;
        LONG count;
        std::vector<std::tuple<UCHAR, UCHAR, UCHAR, bool>> controls; // channel, control, access
    };
    const Case cases[] = {
        {"uac2-hs-topology",
         2,
         3,
         {{0, kFeatureMute, kControlRead, true},
          {0, kFeatureMute, kControlWrite, true},
          {0, kFeatureVolume, kControlWrite, true},
          {0, 2, kControlRead, true}, // bass
          {0, 4, kControlRead, true}, // treble
          {0, 3, kControlRead, false},
          {1, kFeatureVolume, kControlRead, true},
          {1, kFeatureVolume, kControlWrite, false}, // read-only
          {1, kFeatureMute, kControlRead, false},
          {2, kFeatureVolume, kControlRead, false},
          {3, kFeatureVolume, kControlRead, false}, // no such channel
          {0, 16, kControlRead, false}}},
        {"uac2-hs-topology",
         5,
         3,
         {{0, 10, kControlRead, true},  // input gain
          {0, 12, kControlWrite, true}, // phase inverter
          {0, kFeatureVolume, kControlRead, false}}},
        // bControlSize 2, master bytes 0x03 0x01: mute, volume and bass boost (bit 8).
        {"uac1-fs-continuous",
         2,
         3,
         {{0, kFeatureMute, kControlRead, true},
          {0, kFeatureVolume, kControlWrite, true},
          {0, 8, kControlRead, true},
          {0, 7, kControlRead, false},
          {1, kFeatureVolume, kControlRead, true},
          {1, kFeatureMute, kControlRead, false},
          {0, 16, kControlRead, false}}},
    };
    // Each case plugs a fresh device, and Feature() looks only at the model started last.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.profile << " unit " << int(c.unit));
        ASSERT_EQ(Start(c.profile), STATUS_SUCCESS);
        CUSBAudioFeatureUnit* fu = Feature(c.unit);
        EXPECT_EQ(fu->GetControlCount(), c.count);
        for (const auto& [channel, control, access, has] : c.controls) {
            EXPECT_EQ(fu->HasChannelControl(channel, control, access), has)
                << int(channel) << " " << int(control) << " " << int(access);
        }
    }
    // HasControlOnAnyChannel is true when any channel, master included, has the control. Unit 5
    // has no mute anywhere.
    ASSERT_EQ(Start("uac2-hs-topology"), STATUS_SUCCESS);
    EXPECT_TRUE(Feature(2)->HasControlOnAnyChannel(kFeatureVolume));
    EXPECT_TRUE(Feature(2)->HasControlOnAnyChannel(kFeatureMute));
    EXPECT_FALSE(Feature(5)->HasControlOnAnyChannel(kFeatureMute));
}

// A device-supplied bControlSize of 0, or a bLength too short for the bitmaps, gives a unit
// without controls instead of a division by zero or a negative count.
TEST_F(Entities, MalformedFeatureUnitHasNoControls) {
    // `cut` gets the configuration and the offset of the first feature unit in interface 0,
    // alternate 0, and damages only that descriptor.
    struct Case {
        const char* what;
        const char* profile;
        std::function<void(Bytes&, size_t)> cut;
    };
    // In UAC1, offset 5 of a feature unit is bControlSize. The Shorten cases go through Replace,
    // so wTotalLength of the configuration and of the AC header still match and only the unit
    // itself is malformed.
    const Case cases[] = {
        {"UAC1 bControlSize 0", "uac1-fs-duplex", [](Bytes& c, size_t at) { c[at + 5] = 0; }},
        {"UAC1 bLength 6", "uac1-fs-duplex", [](Bytes& c, size_t at) { Shorten(c, at, 6); }},
        {"UAC1 bLength 5", "uac1-fs-duplex", [](Bytes& c, size_t at) { Shorten(c, at, 5); }},
        {"UAC2 bLength 5", "uac2-hs-duplex", [](Bytes& c, size_t at) { Shorten(c, at, 5); }},
        {"UAC2 bLength 9", "uac2-hs-duplex", [](Bytes& c, size_t at) { Shorten(c, at, 9); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceProfile p = Profile(c.profile);
        Bytes& config = p.descriptors.configuration;
        // The damaged unit is taken to be unit 2, which Feature(2) reads below.
        c.cut(config, FindIn(config, 0, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_FEATURE_UNIT));
        ASSERT_EQ(Start(std::move(p)), STATUS_SUCCESS);
        CUSBAudioFeatureUnit* fu = Feature(2);
        EXPECT_EQ(fu->GetControlCount(), 0);
        EXPECT_FALSE(fu->HasControlOnAnyChannel(kFeatureMute));
        EXPECT_EQ(fu->Link(), STATUS_SUCCESS); // still in the chain
        UCHAR mute = 0;
        // Without controls, the request is refused from the descriptor, and the empty log below
        // shows nothing reached the device.
        EXPECT_EQ(fu->GetMute(0, &mute), STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(Requests().empty());
    }
}

// Each step's packets are the requests sent since the previous step, because Requests() clears the
// log each time. An empty list means the call was refused before any transfer.
TEST_F(Entities, FeatureUnitRequestsOnTheWire) {
    struct Step {
        const char* what;
        std::function<NTSTATUS(CUSBAudioFeatureUnit*)> call;
        NTSTATUS status;
        std::vector<std::string> packets;
    };
    struct Case {
        const char* profile;
        std::vector<Step> steps;
    };
    // In UAC2, CUR is request 1 and RANGE is 2. The high byte of wValue is the control (1 mute, 2
    // volume) and the low byte is the channel; wIndex holds unit 2 in its high byte. A volume
    // RANGE is read as a 2-byte count plus one 6-byte subrange, 8 bytes.
    const Case cases[] = {
        {"uac2-hs-topology",
         {{"get mute",
           [](auto* fu) {
               UCHAR v = 9;
               return fu->GetMute(0, &v);
           },
           STATUS_SUCCESS, Packets({{0xA1, 0x01, 0x0100, 0x0200, 1}})},
          {"set mute", [](auto* fu) { return fu->SetMute(0, 1); }, STATUS_SUCCESS,
           Packets({{0x21, 0x01, 0x0100, 0x0200, 1}})},
          {"get volume ch 1",
           [](auto* fu) {
               SHORT v;
               return fu->GetVolume(1, &v);
           },
           STATUS_SUCCESS, Packets({{0xA1, 0x01, 0x0201, 0x0200, 2}})},
          {"set volume", [](auto* fu) { return fu->SetVolume(0, -256); }, STATUS_SUCCESS,
           Packets({{0x21, 0x01, 0x0200, 0x0200, 2}})},
          {"volume range",
           [](auto* fu) {
               SHORT a, b;
               USHORT r;
               return fu->GetVolumeRange(0, &a, &b, &r);
           },
           STATUS_SUCCESS, Packets({{0xA1, 0x02, 0x0200, 0x0200, 8}})},
          {"set read-only volume",
           [](auto* fu) { return fu->SetVolume(1, 0); },
           STATUS_NOT_SUPPORTED,
           {}},
          {"volume of a channel without one",
           [](auto* fu) {
               SHORT v;
               return fu->GetVolume(2, &v);
           },
           STATUS_NOT_SUPPORTED,
           {}},
          {"mute of channel 1",
           [](auto* fu) {
               UCHAR v;
               return fu->GetMute(1, &v);
           },
           STATUS_NOT_SUPPORTED,
           {}}}},
        {"uac1-fs-duplex",
         {{"get mute",
           [](auto* fu) {
               UCHAR v;
               return fu->GetMute(0, &v);
           },
           STATUS_SUCCESS, Packets({{0xA1, 0x81, 0x0100, 0x0200, 1}})},
          {"set mute", [](auto* fu) { return fu->SetMute(0, 0); }, STATUS_SUCCESS,
           Packets({{0x21, 0x01, 0x0100, 0x0200, 1}})},
          {"get volume",
           [](auto* fu) {
               SHORT v;
               return fu->GetVolume(2, &v);
           },
           STATUS_SUCCESS, Packets({{0xA1, 0x81, 0x0202, 0x0200, 2}})},
          {"set volume", [](auto* fu) { return fu->SetVolume(1, -512); }, STATUS_SUCCESS,
           Packets({{0x21, 0x01, 0x0201, 0x0200, 2}})},
          {"volume range",
           [](auto* fu) {
               // UAC1 has no RANGE request, so the range takes three 2-byte reads: GET_MIN 0x82,
               // GET_MAX 0x83 and GET_RES 0x84, all on the same control and channel. UAC1 GET_CUR
               // is 0x81, while SET_CUR stays 0x01 in both versions.
               SHORT a, b;
               USHORT r;
               return fu->GetVolumeRange(1, &a, &b, &r);
           },
           STATUS_SUCCESS,
           Packets({{0xA1, 0x82, 0x0201, 0x0200, 2},
                    {0xA1, 0x83, 0x0201, 0x0200, 2},
                    {0xA1, 0x84, 0x0201, 0x0200, 2}})},
          {"mute of a channel",
           [](auto* fu) {
               UCHAR v;
               return fu->GetMute(1, &v);
           },
           STATUS_NOT_SUPPORTED,
           {}}}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Start(c.profile), STATUS_SUCCESS);
        CUSBAudioFeatureUnit* fu = Feature(2);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(testing::Message() << c.profile << ": " << s.what);
            EXPECT_EQ(s.call(fu), s.status);
            EXPECT_EQ(Packets(Requests()), s.packets);
        }
    }
}

TEST_F(Entities, FeatureUnitValuesRoundTrip) {
    ASSERT_EQ(Start("uac2-hs-multi-alt"), STATUS_SUCCESS);
    CUSBAudioFeatureUnit* fu = Feature(2);
    ASSERT_EQ(fu->SetVolume(1, -1280), STATUS_SUCCESS);
    // -1280 is 0xFB00 as a 16-bit value, sent little-endian as 00 FB.
    EXPECT_EQ(Requests().at(0).out, (Bytes{0x00, 0xFB}));
    SHORT volume = 0;
    ASSERT_EQ(fu->GetVolume(1, &volume), STATUS_SUCCESS);
    EXPECT_EQ(volume, -1280);
    // The device model holds the value written, so the earlier read came from the device and not
    // from a copy kept by the unit.
    EXPECT_EQ(Device().FeatureValue(2, USB_AUDIO_FU_VOLUME_CONTROL, 1), -1280);
    ASSERT_EQ(fu->SetMute(0, 1), STATUS_SUCCESS);
    UCHAR mute = 0;
    ASSERT_EQ(fu->GetMute(0, &mute), STATUS_SUCCESS);
    EXPECT_EQ(mute, 1);
    // Two volume subranges: only the first is reported.
    SHORT minimum = 0, maximum = 0;
    USHORT resolution = 0;
    ASSERT_EQ(fu->GetVolumeRange(1, &minimum, &maximum, &resolution), STATUS_SUCCESS);
    // Units of 1/256 dB: -96 * 256 is -24576.
    EXPECT_EQ(minimum, -96 * 256);
    EXPECT_EQ(maximum, -48 * 256);
    EXPECT_EQ(resolution, 256);
}

TEST_F(Entities, FailedFeatureRequestLeavesTheOutputAlone) {
    ASSERT_EQ(Start("uac1-fs-duplex"), STATUS_SUCCESS);
    // Stalls only GET_MAX, 0x83, so GET_MIN still succeeds first.
    Answer([](const SetupPacket& s, std::span<const uint8_t>,
              sim::VirtualTime) -> std::optional<sim::usb::ControlResult> {
        if (s.request == 0x83)
            return sim::usb::ControlResult::Stall();
        return std::nullopt;
    });
    // Non-zero starting values show which outputs the failed call wrote to.
    SHORT minimum = 1, maximum = 2;
    USHORT resolution = 3;
    EXPECT_NE(Feature(2)->GetVolumeRange(1, &minimum, &maximum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(Requests().size(), 2u); // MIN, then the stalled MAX; RES is not asked
    // A stall stops the sequence without touching the maximum or the resolution. The minimum is
    // not checked, since its read succeeded.
    EXPECT_EQ(maximum, 2);
    EXPECT_EQ(resolution, 3);
}

// ---------------------------------------------------------------------------------------------
// Terminals

TEST_F(Entities, ConnectorState) {
    ASSERT_EQ(Start("uac2-hs-topology"), STATUS_SUCCESS);
    EXPECT_EQ(Terminal(3)->IsConnected(), 1);
    // A connector read is CUR of control 2 on terminal 3, with a six-byte reply.
    EXPECT_EQ(Packets(Requests()), Packets({{0xA1, 0x01, 0x0200, 0x0300, 6}}));
    EXPECT_EQ(Terminal(4)->IsConnected(), 0);  // the microphone is unplugged
    EXPECT_EQ(Terminal(1)->IsConnected(), -1); // no connector control: nothing asked
    // Discards the log so the next check starts clean.
    Requests();
    // The state is read from the device on every call, so a plug change made in the model shows up
    // at once.
    Device().SetConnected(4, true);
    EXPECT_EQ(Terminal(4)->IsConnected(), 1);
    // Every class request stalls here, and a failed read gives -1 rather than a cached answer.
    Answer([](const SetupPacket&, std::span<const uint8_t>, sim::VirtualTime) {
        return std::optional<sim::usb::ControlResult>(sim::usb::ControlResult::Stall());
    });
    EXPECT_EQ(Terminal(4)->IsConnected(), -1);

    // The reserved access value 10 counts as no control.
    DeviceProfile p = Profile("uac2-hs-topology");
    Bytes& c = p.descriptors.configuration;
    size_t ot = FindIn(c, 0, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_OUTPUT_TERMINAL, 0);
    // 0x08 puts binary 10 in bits 2-3 of the terminal's bmControls and clears the other control
    // fields.
    c[ot + 9] = 0x08; // connector field 10
    ASSERT_EQ(Start(std::move(p)), STATUS_SUCCESS);
    EXPECT_FALSE(Terminal(3)->HasControl(1));
    EXPECT_EQ(Terminal(3)->IsConnected(), -1);
    EXPECT_FALSE(Terminal(3)->HasControl(5));
    EXPECT_TRUE(Requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Clock sources

TEST_F(Entities, ClockSourceRequestsOnTheWire) {
    ASSERT_EQ(Start("uac2-hs-duplex"), STATUS_SUCCESS);
    CUSBAudioClock* clock = Clock(0x10);
    // 96000 is 0x00017700, sent as the little-endian bytes 00 77 01 00 to clock 0x10 (wIndex
    // 0x1000).
    ASSERT_EQ(clock->SetSampleRate(96000), STATUS_SUCCESS);
    std::vector<ControlRecord> log = Requests();
    EXPECT_EQ(Packets(log), Packets({{0x21, 0x01, 0x0100, 0x1000, 4}}));
    EXPECT_EQ(log.at(0).out, (Bytes{0x00, 0x77, 0x01, 0x00}));
    ULONG rate = 0;
    ASSERT_EQ(clock->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
    EXPECT_EQ(Packets(Requests()), Packets({{0xA1, 0x01, 0x0100, 0x1000, 4}}));
    EXPECT_EQ(clock->IsSampleRateSupported(192000), STATUS_SUCCESS);
    // RANGE is read twice. The first read takes 16 bytes to learn the count; the second asks for
    // exactly 2 + 12n bytes, where 74 means six subranges.
    EXPECT_EQ(Packets(Requests()),
              Packets({{0xA1, 0x02, 0x0100, 0x1000, 16}, {0xA1, 0x02, 0x0100, 0x1000, 74}}));
    EXPECT_TRUE(clock->IsValid());
    // Validity is CUR of control 2, one byte.
    EXPECT_EQ(Packets(Requests()), Packets({{0xA1, 0x01, 0x0200, 0x1000, 1}}));
    // A refused rate is the device's stall.
    EXPECT_NE(clock->SetSampleRate(12345), STATUS_SUCCESS);
    ASSERT_EQ(clock->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
}

TEST_F(Entities, ClockSourceSubranges) {
    using R = std::vector<std::array<ULONG, 3>>;
    struct Case {
        const char* what;
        R ranges;
        std::vector<std::pair<ULONG, bool>> rates;
        ULONG lower, upper, minimum, maximum;
    };
    // A subrange with MIN equal to MAX matches one rate. With a resolution of 3900, 44100 + 3900 =
    // 48000 is on a step, while 47000 and 96000 are not: (96000 - 44100) / 3900 is about 13.3. For
    // the range, the first subrange counts even when it lies outside `lower`..`upper`, and later
    // ones count only inside those bounds.
    const Case cases[] = {
        {"two discrete rates",
         R{{44100, 44100, 0}, {48000, 48000, 0}},
         {{48000, true}, {44100, true}, {46000, false}, {96000, false}},
         0,
         0xFFFFFFFF,
         44100,
         48000},
        {"a range without a resolution carries nothing",
         R{{8000, 192000, 0}},
         {{8000, false}, {48000, false}, {192000, false}},
         0,
         0xFFFFFFFF,
         8000,
         192000},
        {"a range with steps",
         R{{44100, 96000, 3900}},
         {{48000, true}, {44100, true}, {47000, false}, {96000, false}},
         0,
         0xFFFFFFFF,
         44100,
         96000},
        {"the first subrange always counts",
         R{{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}},
         {},
         48000,
         0xFFFFFFFF,
         44100,
         96000},
        {"later subranges only inside the bounds",
         R{{96000, 96000, 0}, {44100, 44100, 0}, {48000, 48000, 0}},
         {},
         48000,
         96000,
         48000,
         96000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Start("uac2-hs-duplex"), STATUS_SUCCESS);
        AnswerRanges(0x10, c.ranges);
        CUSBAudioClock* clock = Clock(0x10);
        for (const auto& [rate, supported] : c.rates) {
            EXPECT_EQ(clock->IsSampleRateSupported(rate),
                      supported ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED)
                << rate;
        }
        // Starting at 1, so an unwritten output cannot pass as a real rate.
        ULONG minimum = 1, maximum = 1;
        EXPECT_EQ(clock->GetSampleRateRange(&minimum, &maximum, c.lower, c.upper), STATUS_SUCCESS);
        EXPECT_EQ(minimum, c.minimum);
        EXPECT_EQ(maximum, c.maximum);
    }
}

// The reply is read for what it holds, not for what it announces.
TEST_F(Entities, ShortRangeRepliesAreCountedByTheirLength) {
    ASSERT_EQ(Start("uac2-hs-duplex"), STATUS_SUCCESS);
    // Three announced, two sent: only the two are looked at.
    AnswerRanges(0x10, {{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}}, 3, 2 + 2 * 12);
    ULONG minimum = 0, maximum = 0;
    EXPECT_EQ(Clock(0x10)->GetSampleRateRange(&minimum, &maximum, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 48000u);
    EXPECT_EQ(Clock(0x10)->IsSampleRateSupported(96000), STATUS_NOT_SUPPORTED);
    // Only the count, then nothing at all.
    AnswerRanges(0x10, {{44100, 44100, 0}}, 1, 2);
    EXPECT_EQ(Clock(0x10)->IsSampleRateSupported(44100), STATUS_DEVICE_DATA_ERROR);
    AnswerRanges(0x10, {}, 0, 1);
    EXPECT_EQ(Clock(0x10)->IsSampleRateSupported(44100), STATUS_DEVICE_DATA_ERROR);
    // No subranges at all: no rate, and no second request.
    AnswerRanges(0x10, {});
    Requests();
    EXPECT_EQ(Clock(0x10)->GetSampleRateRange(&minimum, &maximum, 0, 0xFFFFFFFF),
              STATUS_NOT_SUPPORTED);
    // With a count of 0 there is no second RANGE request, only the 16-byte one.
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(Entities, RangeRepliesUpToWhatAControlTransferCarries) {
    // 5461 subranges need 2 + 5461 * 12 = 65534 bytes, which still fits in the 16-bit wLength.
    ASSERT_EQ(Start("uac2-hs-range-5461"), STATUS_SUCCESS);
    EXPECT_EQ(Clock(0x10)->IsSampleRateSupported(192000), STATUS_SUCCESS);
    EXPECT_EQ(Packets(Requests()),
              Packets({{0xA1, 0x02, 0x0100, 0x1000, 16}, {0xA1, 0x02, 0x0100, 0x1000, 65534}}));
    ULONG minimum = 0, maximum = 0;
    EXPECT_EQ(Clock(0x10)->GetSampleRateRange(&minimum, &maximum, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(minimum, 8000u);
    EXPECT_EQ(maximum, 192000u);

    // 5462 subranges would need 65546 bytes, more than wLength can ask. The clock fails after the
    // count request and sends no second one.
    ASSERT_EQ(Start("uac2-hs-range-5462"), STATUS_SUCCESS);
    EXPECT_EQ(Clock(0x10)->IsSampleRateSupported(192000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Packets(Requests()), Packets({{0xA1, 0x02, 0x0100, 0x1000, 16}}));
    EXPECT_EQ(Clock(0x10)->GetSampleRateRange(&minimum, &maximum, 0, 0xFFFFFFFF),
              STATUS_UNSUCCESSFUL);
}

TEST_F(Entities, ClockValidity) {
    // Without a readable validity control the clock is valid without asking.
    DeviceProfile p = Profile("uac2-hs-duplex");
    Bytes& c = p.descriptors.configuration;
    // Offset 5 of a UAC2 clock source is bmControls. 0x03 keeps the frequency control readable and
    // writable and clears the validity bits, so IsValid answers without a request.
    c[FindIn(c, 0, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO2_AC_CLOCK_SOURCE) + 5] = 0x03;
    ASSERT_EQ(Start(std::move(p)), STATUS_SUCCESS);
    EXPECT_TRUE(Clock(0x10)->IsValid());
    EXPECT_TRUE(Requests().empty());

    // A clock that settles for 250 ms after a rate change.
    ASSERT_EQ(Start("uac2-hs-slow-clock"), STATUS_SUCCESS);
    ASSERT_EQ(Clock(0x10)->SetSampleRate(96000), STATUS_SUCCESS);
    EXPECT_FALSE(Clock(0x10)->IsValid());
    // Sleep delays for a relative time on the machine's virtual clock. 200 ms is still inside the
    // settling time; the further 50 ms reaches 250.
    Sleep(sim::Milliseconds(200));
    EXPECT_FALSE(Clock(0x10)->IsValid());
    Sleep(sim::Milliseconds(50));
    EXPECT_TRUE(Clock(0x10)->IsValid());
    // A failed validity request is not valid.
    Answer([](const SetupPacket& s, std::span<const uint8_t>,
              sim::VirtualTime) -> std::optional<sim::usb::ControlResult> {
        if (s.value == 0x0200)
            return sim::usb::ControlResult::Stall();
        return std::nullopt;
    });
    EXPECT_FALSE(Clock(0x10)->IsValid());
}

// ---------------------------------------------------------------------------------------------
// Clock selectors

TEST_F(Entities, ClockSelectorFollowsItsSelectedInput) {
    ASSERT_EQ(Start("uac2-hs-clock-selector"), STATUS_SUCCESS);
    CUSBAudioClockSelector* selector = Selector(0x20);
    EXPECT_EQ(selector->GetInputPinCount(), 2u);
    EXPECT_EQ(selector->GetSourceID(0), 0x10);
    EXPECT_EQ(selector->GetSourceID(1), 0x11);
    // An input index at or beyond the pin count gives -1.
    EXPECT_EQ(selector->GetSourceID(2), -1);
    UCHAR pin = 0;
    // The current input is read with a one-byte CUR on the selector, and pins count from 1.
    ASSERT_EQ(selector->GetCurrentInput(&pin), STATUS_SUCCESS);
    EXPECT_EQ(pin, 1);
    EXPECT_EQ(Packets(Requests()), Packets({{0xA1, 0x01, 0x0100, 0x2000, 1}}));

    // 96000 is only on the second clock: it is set there, then the selector moves to input 2.
    ASSERT_EQ(selector->SetSampleRate(96000), STATUS_SUCCESS);
    std::vector<ControlRecord> log = Requests();
    // For each input clock in turn, the selector reads RANGE (38 = 2 + 3 * 12 bytes). It sets the
    // rate on the first clock whose list holds it, then selects that input (value 2) last.
    EXPECT_EQ(Packets(log), Packets({{0xA1, 0x02, 0x0100, 0x1000, 16},
                                     {0xA1, 0x02, 0x0100, 0x1000, 38},
                                     {0xA1, 0x02, 0x0100, 0x1100, 16},
                                     {0xA1, 0x02, 0x0100, 0x1100, 38},
                                     {0x21, 0x01, 0x0100, 0x1100, 4},
                                     {0x21, 0x01, 0x0100, 0x2000, 1}}));
    EXPECT_EQ(log.back().out, Bytes{2});
    EXPECT_EQ(Device().ClockSelectorInput(0x20), 2);
    ULONG rate = 0;
    ASSERT_EQ(selector->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
    // The selector's rate is read from the clock behind the input it reports, so there are two
    // requests per call. IsValid below follows the same path.
    EXPECT_EQ(Packets(Requests()),
              Packets({{0xA1, 0x01, 0x0100, 0x2000, 1}, {0xA1, 0x01, 0x0100, 0x1100, 4}}));
    EXPECT_TRUE(selector->IsValid());
    EXPECT_EQ(Packets(Requests()),
              Packets({{0xA1, 0x01, 0x0100, 0x2000, 1}, {0xA1, 0x01, 0x0200, 0x1100, 1}}));

    // Both answers come through the selector, not from a single request shown here.
    EXPECT_EQ(selector->IsSampleRateSupported(176400), STATUS_SUCCESS);
    EXPECT_EQ(selector->IsSampleRateSupported(32000), STATUS_NOT_SUPPORTED);
    ULONG minimum = 0, maximum = 0;
    EXPECT_EQ(selector->GetSampleRateRange(&minimum, &maximum, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(minimum, 44100u);
    EXPECT_EQ(maximum, 192000u);
}

TEST_F(Entities, ClockSelectorFallsBackToTheNextInput) {
    ASSERT_EQ(Start("uac2-hs-selector-fallback"), STATUS_SUCCESS);
    // The first clock lists 96000 but stalls its SET CUR.
    ASSERT_EQ(Selector(0x20)->SetSampleRate(96000), STATUS_SUCCESS);
    std::vector<ControlRecord> log = Requests();
    ASSERT_FALSE(log.empty());
    // The last request is the selector move to input 2, made after the stalled SET on clock 0x10.
    EXPECT_EQ(SetupText(log.back().setup), SetupText({0x21, 0x01, 0x0100, 0x2000, 1}));
    EXPECT_EQ(log.back().out, Bytes{2});
    int stalled = 0;
    for (const ControlRecord& r : log)
        stalled += r.stall && r.setup.requestType == 0x21 && r.setup.index == 0x1000;
    EXPECT_EQ(stalled, 1);
    EXPECT_EQ(Device().SampleRate(0x11), 96000u);
    // A rate no input takes ends with the last input's answer.
    EXPECT_EQ(Selector(0x20)->SetSampleRate(22050), STATUS_NOT_SUPPORTED);
}

TEST_F(Entities, OneInputSelectorAsksNothingToReadButAlwaysSelects) {
    // With one input, the current pin is 1 without a request; only the clock's CUR is sent for its
    // rate.
    ASSERT_EQ(Start("uac2-hs-clock-selector-one"), STATUS_SUCCESS);
    CUSBAudioClockSelector* selector = Selector(0x20);
    UCHAR pin = 0;
    ASSERT_EQ(selector->GetCurrentInput(&pin), STATUS_SUCCESS);
    EXPECT_EQ(pin, 1);
    ULONG rate = 0;
    ASSERT_EQ(selector->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(Packets(Requests()), Packets({{0xA1, 0x01, 0x0100, 0x1000, 4}}));
    ASSERT_EQ(selector->SetSampleRate(44100), STATUS_SUCCESS);
    std::vector<ControlRecord> log = Requests();
    // Even with one input, SetSampleRate ends by writing input 1 to the selector.
    EXPECT_EQ(SetupText(log.back().setup), SetupText({0x21, 0x01, 0x0100, 0x2000, 1}));
    EXPECT_EQ(log.back().out, Bytes{1});
}

TEST_F(Entities, ClockSelectorOnAnInputOutOfRange) {
    ASSERT_EQ(Start("uac2-hs-clock-selector"), STATUS_SUCCESS);
    // Answers every class GET to the selector with 3, one past its two inputs.
    Answer([](const SetupPacket& s, std::span<const uint8_t>,
              sim::VirtualTime) -> std::optional<sim::usb::ControlResult> {
        if (s.requestType == 0xA1 && s.index == 0x2000)
            return sim::usb::ControlResult::Ok({3});
        return std::nullopt;
    });
    ULONG rate = 0;
    // An input beyond the pin count leaves no clock to read, so the rate is unsupported and the
    // selector is not valid.
    EXPECT_EQ(Selector(0x20)->GetSampleRate(&rate), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(Selector(0x20)->IsValid());
}

} // namespace
} // namespace audiotest
