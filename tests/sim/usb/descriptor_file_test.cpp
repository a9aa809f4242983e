// Descriptor files: the three published real devices against their facts, raw and hex forms,
// and the errors of malformed files.
#include "sim/usb/descriptor_file.h"
#include "sim/usb/descriptor_walk.h"

#include "tests/sim/usb/audio_summary.h"
#include "tests/sim/usb/json_value.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace sim::usb {
namespace {

// Joins the name onto the directory given by the VLOR_DEVICES_DIR macro; the `.hex` file and the
// `.facts.json` file of one device share a base name.
std::string DevicePath(const std::string& name) {
    return std::string(VLOR_DEVICES_DIR) + "/" + name;
}

// A file that cannot be opened gives an empty string rather than an error, so the later parse of
// the facts is what fails.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file in the test's temporary directory, removed again at the end of the test.
class TempFile {
  public:
    // mkstemp replaces the trailing XXXXXX in place and creates the file, so `name` must be a
    // writable array. `path_` is set even when mkstemp fails, and the destructor then removes the
    // unreplaced template path.
    explicit TempFile(const std::string& contents) {
        char name[] = "/tmp/vlor_descriptors_XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            (void)!write(fd, contents.data(), contents.size());
            close(fd);
        }
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The parameter is the device's base name, without the `.hex` or `.facts.json` suffix.
class RealDeviceTest : public testing::TestWithParam<const char*> {};

TEST_P(RealDeviceTest, LoadsAndMatchesItsFacts) {
    const std::string base = GetParam();
    DescriptorFileResult r = LoadDescriptorFile(DevicePath(base + ".hex"));
    ASSERT_TRUE(r.ok) << r.error;
    testjson::Value facts = testjson::Parse(ReadText(DevicePath(base + ".facts.json")));

    const Bytes& dev = r.descriptors.device;
    // A device descriptor is 18 bytes by the USB standard, and the fixed offsets read below rely
    // on that.
    ASSERT_EQ(dev.size(), 18u);
    // idVendor and idProductId sit little-endian at offsets 8–9 and 10–11 of the device
    // descriptor.
    EXPECT_EQ(dev[8] | dev[9] << 8, facts["vendorId"].Int());
    EXPECT_EQ(dev[10] | dev[11] << 8, facts["productId"].Int());
    char bcd[8];
    // bcdUSB sits little-endian at offsets 2–3, high byte first in the text, so bytes `00 02`
    // print as "2.00" and `10 01` as "1.10".
    std::snprintf(bcd, sizeof(bcd), "%x.%02x", dev[3], dev[2]);
    EXPECT_EQ(bcd, facts["bcdUSB"].string);

    const Bytes& config = r.descriptors.configuration;
    // An empty string from CheckConfiguration means no fault was found.
    EXPECT_EQ(CheckConfiguration(config), "");
    ConfigurationInfo info;
    std::string error;
    ASSERT_TRUE(ParseConfiguration(config, &info, &error)) << error;
    testusb::AudioSummary audio = testusb::Summarize(info);
    EXPECT_EQ(audio.uacVersion, facts["uacVersion"].Int());
    const bool uac2 = audio.uacVersion == 2;

    // Implicit feedback shows only as the usage bits of a capture data endpoint.
    bool implicitCapture = false;
    for (const testusb::StreamSummary& s : audio.streams) {
        for (const testusb::AltSummary& a : s.alternates) {
            // Computed once over every stream and alternate, so a single capture endpoint with the
            // implicit-feedback usage marks every interface below that lacks an explicit feedback
            // endpoint as "implicit", render interfaces included.
            implicitCapture |= s.capture && (a.dataAttributes & USB_ENDPOINT_USAGE_MASK) ==
                                                USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK;
        }
    }

    for (const testjson::Value& f : facts["streamingInterfaces"].array) {
        const int number = f["interface"].Int();
        SCOPED_TRACE("interface " + std::to_string(number));
        const testusb::StreamSummary* stream = nullptr;
        for (const testusb::StreamSummary& s : audio.streams) {
            // The search keeps scanning, so if two summaries had the same interface number the
            // last one would win.
            stream = s.interface == number ? &s : stream;
        }
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->capture, f["direction"].string == "capture");
        const auto& alts = f["alternateSettings"].array;
        ASSERT_EQ(stream->alternates.size(), alts.size());

        // Each alternate may change the verdict, so the value compared at the end comes from the
        // last alternate that had explicit feedback or ran under implicit capture.
        std::string sync = "none";
        for (size_t k = 0; k < alts.size(); ++k) {
            const testjson::Value& fa = alts[k];
            const testusb::AltSummary& a = stream->alternates[k];
            SCOPED_TRACE("alternate " + std::to_string(a.alternate));
            EXPECT_EQ(a.alternate, fa["alternate"].Int());
            EXPECT_EQ(a.dataEndpoint, f["endpoint"].Int());
            EXPECT_EQ(a.channels, fa["channels"].Int());
            EXPECT_EQ(a.subslotBytes, fa["subslotBytes"].Int());
            EXPECT_EQ(a.bits, fa["bits"].Int());
            EXPECT_TRUE(a.hasEndpointGeneral);
            // UAC2 reports a bmFormats bitmap and UAC1 a wFormatTag, and the summary keeps either
            // one in the same `formats` field.
            EXPECT_EQ(a.formats, uint32_t(uac2 ? fa["bmFormats"].Int() : fa["wFormatTag"].Int()));
            // Facts may leave out `rates`, and then the rates are not checked.
            if (fa.Has("rates")) {
                std::vector<uint32_t> rates;
                for (const testjson::Value& v : fa["rates"].array) {
                    rates.push_back(v.Int());
                }
                EXPECT_EQ(a.rates, rates);
            }
            if (a.feedbackEndpoint != 0) {
                sync = "explicit";
                EXPECT_EQ(a.feedbackEndpoint, f["feedbackEndpoint"].Int());
                if (!uac2) {
                    // In UAC1 the data endpoint's bSynchAddress names its feedback endpoint, so
                    // the two values must be equal.
                    EXPECT_EQ(a.synchAddress, a.feedbackEndpoint)
                        << "UAC1 names it in the data endpoint";
                }
            } else if (implicitCapture) {
                sync = "implicit";
            }
        }
        EXPECT_EQ(sync, f["sync"].string);
    }
    // Compared last, so every interface named in the facts is checked before an extra, unlisted
    // stream fails the test.
    EXPECT_EQ(audio.streams.size(), facts["streamingInterfaces"].array.size());
}

INSTANTIATE_TEST_SUITE_P(Published, RealDeviceTest,
                         testing::Values("rode_ai1_uac1_fs_async_3byte_fb",
                                         "schiit_hel_uac2_hs_explicit_fb",
                                         "rtx6001_uac2_hs_implicit_fb_16_24_32bit"));

TEST(DescriptorFileTest, RawAndHexFormsLoadAlike) {
    DescriptorFileResult hex = LoadDescriptorFile(DevicePath("schiit_hel_uac2_hs_explicit_fb.hex"));
    ASSERT_TRUE(hex.ok) << hex.error;
    // The raw form is the device descriptor's bytes followed directly by the configuration's
    // bytes. The loader must recognise that form from the content alone, because the temporary
    // file has no `.hex` suffix.
    std::string raw(hex.descriptors.device.begin(), hex.descriptors.device.end());
    raw.append(hex.descriptors.configuration.begin(), hex.descriptors.configuration.end());
    TempFile file(raw);
    DescriptorFileResult r = LoadDescriptorFile(file.path());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.descriptors.device, hex.descriptors.device);
    EXPECT_EQ(r.descriptors.configuration, hex.descriptors.configuration);
}

TEST(DescriptorFileTest, HexTextAllowsPrefixesCommentsAndSingleDigits) {
    // This covers a `0x` prefix, single-digit bytes such as `0`, and `#` comments both on their
    // own line and after bytes.
    std::string text = "# device\n0x12 01 00 02 0 0 0 40 7a 2e 01 f0 00 01 0 0 0 1\n"
                       "09 02 09 00 00 01 00 80 32 # bare configuration\n";
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // ParseDescriptorImage takes the bytes of the file directly, so this test needs no file on
    // disk.
    DescriptorFileResult r = ParseDescriptorImage(bytes);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.descriptors.device[7], 0x40);
    EXPECT_EQ(r.descriptors.configuration.size(), 9u);
}

struct BadFile {
    const char* name;
    std::string contents;
    const char* message; // a part of the expected error
};

// Lets gtest show the case name in failure messages instead of printing the struct's bytes.
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

class MalformedFileTest : public testing::TestWithParam<BadFile> {};

const std::string kDevice = "12 01 00 02 00 00 00 40 7a 2e 01 f0 00 01 00 00 00 01\n";

TEST_P(MalformedFileTest, GivesAnError) {
    TempFile file(GetParam().contents);
    DescriptorFileResult r = LoadDescriptorFile(file.path());
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(GetParam().message), std::string::npos) << r.error;
    // Every error must name the file it came from and must fit on one line.
    EXPECT_NE(r.error.find(file.path()), std::string::npos) << "the message names the file";
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line";
}

INSTANTIATE_TEST_SUITE_P(
    Errors, MalformedFileTest,
    testing::Values(
        BadFile{"Empty", "", "no descriptor bytes"},
        BadFile{"OddToken", "12 01 zz 02", "line 1: 'zz' is not a hex byte"},
        BadFile{"ThreeDigits", kDevice + "\n123", "line 3: '123' is not a hex byte"},
        BadFile{"BinaryJunk", std::string("\x01\x02\xff", 3), "is not a hex byte"},
        BadFile{"ShortDevice", "12 01 00 02", "only 4 bytes"},
        BadFile{"NotADevice", "09 02 " + kDevice, "does not start with a device descriptor"},
        BadFile{"NoConfiguration", kDevice, "only 0 bytes after the device descriptor"},
        BadFile{"WrongType", kDevice + "09 04 09 00 00 01 00 80 32", "no configuration descriptor"},
        BadFile{"TotalTooLong", kDevice + "09 02 0a 00 00 01 00 80 32",
                "wTotalLength is 10 but 9 bytes follow"},
        BadFile{"TrailingBytes", kDevice + "09 02 09 00 00 01 00 80 32 00",
                "wTotalLength is 9 but 10 bytes follow"}),
    [](const testing::TestParamInfo<BadFile>& info) { return info.param.name; });

TEST(DescriptorFileTest, UnreadableFiles) {
    DescriptorFileResult missing = LoadDescriptorFile("/nonexistent/descriptors.hex");
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find("cannot read '/nonexistent/descriptors.hex'"), std::string::npos)
        << missing.error;
    // /tmp exists but is a directory, which must give its own message rather than the "cannot
    // read" one.
    DescriptorFileResult directory = LoadDescriptorFile("/tmp");
    EXPECT_FALSE(directory.ok);
    EXPECT_NE(directory.error.find("directory"), std::string::npos) << directory.error;
}

// The walker stops at a descriptor that breaks its bounds, and reads no byte past one.
TEST(DescriptorWalkTest, BoundsAreKept) {
    // A 9-byte descriptor followed by one whose bLength is 0. The walker yields the first
    // descriptor and then stops, instead of looping forever at offset 9.
    const uint8_t zero[] = {0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x24};
    // A 3-byte descriptor followed by one that claims 8 bytes when only 3 remain from offset 3.
    const uint8_t past[] = {0x03, 0x24, 0x01, 0x08, 0x24, 0x01};
    struct Case {
        std::span<const uint8_t> block;
        size_t yielded;
        const char* error;
    } cases[] = {
        {zero, 1, "offset 9 has bLength 0"},
        {past, 1, "offset 3 has bLength 8 but only 3 bytes remain"},
    };
    for (const Case& c : cases) {
        DescriptorWalker w(c.block);
        DescriptorRef d;
        size_t n = 0;
        while (w.Next(&d)) {
            ++n;
        }
        EXPECT_EQ(n, c.yielded);
        EXPECT_NE(w.Error().find(c.error), std::string::npos) << w.Error();
    }
    // Only 3 bytes are in view, so U16(2) combines byte 2 (0x01) with a missing byte read as 0,
    // giving 0x0001, and U32(0) combines 03 24 01 with a 0 to give 0x00012403.
    DescriptorRef three{0, std::span<const uint8_t>(past, 3)};
    EXPECT_EQ(three.U16(2), 0x0001) << "reads past bLength give 0";
    EXPECT_EQ(three.U32(0), 0x00012403u);
}

} // namespace
} // namespace sim::usb
