// `vlorsim describe`: builds a machine with one virtual device (a built-in profile or descriptors
// from a file), starts the driver for it and reports the driver's model of the device.
#include "describe.h"

#include "json.h"
#include "machinerun.h"

#include "adapter/usbaudioadapter.h"
#include "sim/usb/descriptor_file.h"
#include "sim/usb/profiles.h"
#include "usb/usbaudiocl.h"
#include "usb/usbaudioentity.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vlorsim {
namespace {

// Candidate rates asked of the driver one at a time once it reports a range. Only the ones it
// accepts are shown, so a supported rate missing from this list never appears.
constexpr ULONG kProbedRates[] = {8000,  11025,  16000,  22050,  32000,  44100,  48000, 88200,
                                  96000, 176400, 192000, 352800, 384000, 705600, 768000};

// Outside --list, ParseOptions makes sure that exactly one of profile and file is set.
struct Options {
    std::string profile;
    std::string file;
    std::optional<sim::usb::Speed> speed;
    // These are written into the device descriptor only on the --descriptors path. With --profile
    // they are parsed but not applied.
    std::optional<uint16_t> vid, pid;
    bool json = false;
    bool list = false;
};

// One alternate setting whose format the driver could decode. alternate is never 0 because
// DescribeStream starts at 1.
struct AlternateInfo {
    ULONG alternate, channels, subslotBytes, bits, formatTag;
};
// endpoint and interval come from the first alternate that has a data endpoint, and stay 0 if none
// has one. maxPacketSize is the largest over all alternates.
struct StreamInfo {
    ULONG interfaceNumber;
    bool capture;
    ULONG endpoint, interval, maxPacketSize;
    std::string sync;
    std::vector<AlternateInfo> alternates;
};
struct EntityInfo {
    ULONG id;
    std::string type;
    std::vector<ULONG> sources;
};
// Filled by Describe and rendered by PrintText or ToJson. rateMin and rateMax stay 0 and rates
// stays empty when the adapter reports no rate range.
struct Description {
    bool highSpeed;
    uint16_t vendorId, productId;
    ULONG uacVersion;
    std::string serial;
    std::vector<EntityInfo> entities;
    std::vector<StreamInfo> streams;
    bool sharedClock;
    ULONG rateMin = 0, rateMax = 0;
    std::vector<ULONG> rates;
    ULONG configuredRate;
    bool dsd;
};

// Base 0 lets strtoul pick decimal, 0x hex or leading-zero octal, so "0x1234" gives 4660 and "010"
// gives 8. Empty text, trailing characters or a value above 0xFFFF fail and leave *value
// untouched.
bool ParseNumber(const std::string& text, uint16_t* value) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0' || v > 0xFFFF)
        return false;
    *value = static_cast<uint16_t>(v);
    return true;
}

// Returns an error message, empty when the arguments are good.
std::string ParseOptions(const std::vector<std::string>& args, Options* o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the following argument by advancing i, so the outer loop skips it. Returns
        // false when the option is the last argument, and a repeated option overwrites the earlier
        // value.
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size())
                return false;
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--list") {
            o->list = true;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--profile") {
            if (!value(&o->profile))
                return "--profile needs a name";
        } else if (a == "--descriptors") {
            if (!value(&o->file))
                return "--descriptors needs a file";
        } else if (a == "--speed") {
            if (!value(&v) || (v != "full" && v != "high"))
                return "--speed takes full or high";
            o->speed = v == "full" ? sim::usb::Speed::Full : sim::usb::Speed::High;
        } else if (a == "--vid" || a == "--pid") {
            uint16_t id;
            if (!value(&v) || !ParseNumber(v, &id))
                return a + " takes a 16-bit number";
            (a == "--vid" ? o->vid : o->pid) = id;
        } else {
            return "unknown option '" + a + "'";
        }
    }
    // --list needs no device, so the check for exactly one source is skipped.
    if (o->list)
        return {};
    // True when both are empty or both are set, which rejects everything except exactly one of
    // --profile and --descriptors.
    if (o->profile.empty() == o->file.empty())
        return "give one of --profile NAME, --descriptors FILE or --list";
    return {};
}

// Keeps code units below 0x80 and turns every other unit into '?', so each non-ASCII UTF-16 unit
// becomes one '?'.
std::string Narrow(const PWCHAR text, ULONG length) {
    std::string out;
    for (ULONG i = 0; i < length; ++i)
        out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return out;
}

// Explicit wins if any alternate, 0 included, has a feedback endpoint. Implicit is reported only
// for playback interfaces when the driver is in implicit feedback mode, so capture without a
// feedback endpoint is always "none".
std::string SyncOf(CUSBAudioCL& model, const StreamingInterfaceRecord* record) {
    for (ULONG a = 0; a < record->alternateCount; ++a)
        if (record->alternates[a].feedbackEndpoint != nullptr)
            return "explicit";
    if (!record->isInput && model.IsImplicitFeedbackMode())
        return "implicit";
    return "none";
}

// Alternate 0 is skipped. An alternate with no data endpoint is still listed if its format
// decodes. One whose format does not decode still counts toward maxPacketSize.
StreamInfo DescribeStream(CUSBAudioCL& model, const StreamingInterfaceRecord* record) {
    StreamInfo s{record->interfaceNumber, record->isInput != 0, 0, 0, 0, SyncOf(model, record), {}};
    for (ULONG a = 1; a < record->alternateCount; ++a) {
        const AlternateSettingEntry& entry = record->alternates[a];
        if (entry.dataEndpoint != nullptr) {
            USHORT raw = entry.dataEndpoint->wMaxPacketSize;
            // Bits 0 to 10 hold the packet size and bits 11 to 12 hold extra transactions per
            // microframe. For 0x1400 that is 1024 bytes times 3, so 3072.
            ULONG size = (raw & 0x7FFu) * (((raw >> 11) & 3u) + 1);
            if (s.endpoint == 0) {
                s.endpoint = entry.dataEndpoint->bEndpointAddress;
                s.interval = entry.dataEndpoint->bInterval;
            }
            if (size > s.maxPacketSize)
                s.maxPacketSize = size;
        }
        AlternateFormat format{};
        if (model.GetAlternateFormat(record, a, &format))
            s.alternates.push_back({a, format.channels, format.subslotBytes, format.bits, format.formatTag});
    }
    return s;
}

// Called only after a successful start. Vendor and product IDs are taken from the profile that was
// plugged in, not asked of the driver.
Description Describe(CUSBAudioAdapter& adapter, const sim::usb::DeviceProfile& profile) {
    CUSBAudioCL& model = adapter.UsbAudio();
    Description d{};
    d.highSpeed = model.IsHighSpeed() != 0;
    d.vendorId = profile.vendorId;
    d.productId = profile.productId;
    d.uacVersion = model.IsAudioClass2() ? 2 : 1;
    const CUSBStringDescriptor& serial = adapter.SerialNumber();
    if (serial.GetLength() != 0)
        d.serial = Narrow(serial.GetString(0), serial.GetLength());
    for (CUSBAudioEntity* e = model.GetEntities(); e != nullptr; e = e->next) {
        EntityInfo info{e->GetID(), e->GetTypeName(), {}};
        for (ULONG i = 0; i < e->GetInputCount(); ++i)
            if (e->GetInputID(i) >= 0)
                info.sources.push_back(static_cast<ULONG>(e->GetInputID(i)));
        d.entities.push_back(info);
    }
    for (StreamingInterfaceRecord* r = model.GetStreamingInterfaces(); r != nullptr; r = r->next)
        d.streams.push_back(DescribeStream(model, r));
    d.sharedClock = model.IsSharedClock() != 0;
    // If the range query fails, no rate is probed and the range stays 0 to 0.
    if (NT_SUCCESS(adapter.GetSampleRateRange(&d.rateMin, &d.rateMax))) {
        for (ULONG rate : kProbedRates)
            if (NT_SUCCESS(model.IsSampleRateSupported(rate)))
                d.rates.push_back(rate);
    }
    d.configuredRate = adapter.ConfiguredRate();
    d.dsd = adapter.IsDsdSupported() != 0;
    return d;
}

// Only tags 1 and 3 get names. Any other tag prints as "other", with the number shown beside it by
// the caller.
const char* FormatName(ULONG tag) {
    switch (tag) {
    case 1: return "PCM";
    case 3: return "IEEE float";
    default: return "other";
    }
}

// Each entity line shows its ID, its type padded to 18 columns, then " <- " before the first
// source ID and ", " between the following ones.
void PrintText(const Description& d) {
    std::printf("USB speed: %s\n", d.highSpeed ? "high" : "full");
    std::printf("Vendor/product: %04X:%04X\n", d.vendorId, d.productId);
    std::printf("Audio Class: %lu.0\n", static_cast<unsigned long>(d.uacVersion));
    std::printf("Serial number: %s\n", d.serial.empty() ? "(none)" : d.serial.c_str());
    std::printf("Entities:\n");
    for (const EntityInfo& e : d.entities) {
        std::printf("  %3lu %-18s", static_cast<unsigned long>(e.id), e.type.c_str());
        for (size_t i = 0; i < e.sources.size(); ++i)
            std::printf("%s%lu", i ? ", " : " <- ", static_cast<unsigned long>(e.sources[i]));
        std::printf("\n");
    }
    std::printf("Streaming interfaces:\n");
    for (const StreamInfo& s : d.streams) {
        std::printf("  interface %lu: %s, endpoint 0x%02lX, interval %lu, max packet %lu bytes, sync %s\n",
                    static_cast<unsigned long>(s.interfaceNumber), s.capture ? "capture" : "playback",
                    static_cast<unsigned long>(s.endpoint), static_cast<unsigned long>(s.interval),
                    static_cast<unsigned long>(s.maxPacketSize), s.sync.c_str());
        for (const AlternateInfo& a : s.alternates)
            std::printf("    alternate %lu: %lu channels, %lu-byte subslots, %lu bits, %s (tag %lu)\n",
                        static_cast<unsigned long>(a.alternate), static_cast<unsigned long>(a.channels),
                        static_cast<unsigned long>(a.subslotBytes), static_cast<unsigned long>(a.bits),
                        FormatName(a.formatTag), static_cast<unsigned long>(a.formatTag));
    }
    std::printf("Clock domain: %s\n", d.sharedClock ? "shared" : "separate");
    std::printf("Rate range: %lu to %lu Hz\n", static_cast<unsigned long>(d.rateMin),
                static_cast<unsigned long>(d.rateMax));
    std::printf("Rates accepted:");
    for (ULONG r : d.rates)
        std::printf(" %lu", static_cast<unsigned long>(r));
    std::printf("\nConfigured rate: %lu Hz\n", static_cast<unsigned long>(d.configuredRate));
    std::printf("DSD: %s\n", d.dsd ? "supported" : "not supported");
}

// Holds the same data as PrintText in a fixed key order. serialNumber is null rather than an empty
// string when absent, and IDs and the endpoint are decimal numbers instead of hex.
Json ToJson(const Description& d) {
    Json entities = Json::Array();
    for (const EntityInfo& e : d.entities) {
        Json sources = Json::Array();
        for (ULONG s : e.sources)
            sources.Push(Json::Number(s));
        entities.Push(Json::Object().Set("id", Json::Number(e.id)).Set("type", Json::String(e.type)).Set("sources", sources));
    }
    Json streams = Json::Array();
    for (const StreamInfo& s : d.streams) {
        Json alternates = Json::Array();
        for (const AlternateInfo& a : s.alternates)
            alternates.Push(Json::Object()
                                .Set("alternate", Json::Number(a.alternate))
                                .Set("channels", Json::Number(a.channels))
                                .Set("subslotBytes", Json::Number(a.subslotBytes))
                                .Set("bits", Json::Number(a.bits))
                                .Set("formatTag", Json::Number(a.formatTag)));
        streams.Push(Json::Object()
                         .Set("interface", Json::Number(s.interfaceNumber))
                         .Set("direction", Json::String(s.capture ? "capture" : "playback"))
                         .Set("endpoint", Json::Number(s.endpoint))
                         .Set("interval", Json::Number(s.interval))
                         .Set("maxPacketSize", Json::Number(s.maxPacketSize))
                         .Set("sync", Json::String(s.sync))
                         .Set("alternateSettings", alternates));
    }
    Json rates = Json::Array();
    for (ULONG r : d.rates)
        rates.Push(Json::Number(r));
    return Json::Object()
        .Set("speed", Json::String(d.highSpeed ? "high" : "full"))
        .Set("vendorId", Json::Number(d.vendorId))
        .Set("productId", Json::Number(d.productId))
        .Set("uacVersion", Json::Number(d.uacVersion))
        .Set("serialNumber", d.serial.empty() ? Json::Null() : Json::String(d.serial))
        .Set("entities", entities)
        .Set("streamingInterfaces", streams)
        .Set("sharedClock", Json::Bool(d.sharedClock))
        .Set("rateRange", Json::Object().Set("min", Json::Number(d.rateMin)).Set("max", Json::Number(d.rateMax)))
        .Set("rates", rates)
        .Set("configuredRate", Json::Number(d.configuredRate))
        .Set("dsd", Json::Bool(d.dsd));
}

int ListProfiles() {
    for (const auto& p : sim::usb::ListProfiles())
        std::printf("%-32s %s\n", p.name.c_str(), p.description.c_str());
    return 0;
}

// The device of the options, or an error message.
std::optional<sim::usb::DeviceProfile> LoadDevice(const Options& o, std::string* error) {
    // The name is looked up as given. --speed is applied to it later in RunDescribe.
    if (!o.profile.empty()) {
        auto profile = sim::usb::FindProfile(o.profile);
        if (!profile)
            *error = "no built-in profile named '" + o.profile + "' (see vlorsim describe --list)";
        return profile;
    }
    // On failure the loader's own message becomes the error.
    sim::usb::DescriptorFileResult loaded = sim::usb::LoadDescriptorFile(o.file);
    if (!loaded.ok) {
        *error = loaded.error;
        return std::nullopt;
    }
    // The device descriptor's IDs may be replaced (bytes 8 to 11, little-endian).
    auto& device = loaded.descriptors.device;
    if (o.vid) {
        // Little-endian: --vid 0x1234 stores 0x34 at byte 8 and 0x12 at byte 9.
        device[8] = static_cast<uint8_t>(*o.vid);
        device[9] = static_cast<uint8_t>(*o.vid >> 8);
    }
    if (o.pid) {
        device[10] = static_cast<uint8_t>(*o.pid);
        device[11] = static_cast<uint8_t>(*o.pid >> 8);
    }
    // An explicit --speed wins; otherwise DefaultSpeed derives one from the configuration
    // descriptor.
    sim::usb::Speed speed = o.speed.value_or(DefaultSpeed(loaded.descriptors));
    return sim::usb::ProfileFromDescriptors(o.file, loaded.descriptors, speed);
}

} // namespace

// Returns 0 on success. Returns 1 on bad options, an unknown profile, an unreadable file or a
// refused start, with the error printed to stderr.
int RunDescribe(const std::vector<std::string>& args) {
    Options options;
    std::string error = ParseOptions(args, &options);
    if (!error.empty()) {
        std::fprintf(stderr, "vlorsim describe: %s\n", error.c_str());
        return 1;
    }
    if (options.list)
        return ListProfiles();
    std::optional<sim::usb::DeviceProfile> profile = LoadDevice(options, &error);
    if (!profile) {
        std::fprintf(stderr, "vlorsim describe: %s\n", error.c_str());
        return 1;
    }
    // LoadDevice applies --speed only to file devices, so the override for built-in profiles
    // happens here.
    if (options.speed && !options.profile.empty())
        profile->speed = *options.speed;
    // Set inside the callback, which captures it by reference, because RunWithDevice returns
    // nothing.
    int exitCode = 0;
    RunWithDevice(*profile, [&](const StartedDevice& device) {
        // After a failed start the adapter is null, so nothing is described.
        if (!NT_SUCCESS(device.startStatus)) {
            std::fprintf(stderr, "vlorsim describe: the driver refused the device: start failed with %s\n",
                         DescribeStatus(device.startStatus).c_str());
            exitCode = 1;
            return;
        }
        Description d = Describe(*device.adapter, *profile);
        if (options.json)
            std::printf("%s\n", ToJson(d).Text().c_str());
        else
            PrintText(d);
    });
    return exitCode;
}

} // namespace vlorsim
