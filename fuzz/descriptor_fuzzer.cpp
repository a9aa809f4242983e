// libFuzzer target: arbitrary configuration descriptors behind a valid device descriptor, each on
// a fresh simulated machine with the driver started for it, the formats its clients would ask
// for selected, and the device removed again.
//
// An input is one control byte followed by the configuration descriptor:
//   bit 0     bus speed: 0 full, 1 high
//   bit 1     0: wTotalLength is set to the configuration's real size (so mutations reach the
//             audio function instead of dying at the length check); 1: kept as the input has it
//   bits 2-4  the device's vendor and product IDs: 1 to 5 pick the pairs the driver treats
//             specially, any other value an ordinary pair
//   bit 5     the host controller reports itself as AMD's
//   bit 6     a started device is asked for formats at its highest rate, not the configured one
// Bit 7 is ignored. Everything the sanitizers or the verifier report (a broken
// kernel rule, pool left at unload, a deadlock, a start past a virtual minute) ends the process,
// which is the finding.
//
// Besides libFuzzer's byte mutations it mutates whole descriptors (see Mutations below).
//
// `descriptor_fuzzer --write-seeds DIR` writes a seed corpus and exits: every built-in profile at
// its own speed and the devices published beside the project at both speeds.
#include "adapter/driverentry.h"
#include "adapter/usbaudioadapter.h"
#include "pnp.h"
#include "sim/machine/machine.h"
#include "sim/usb/descriptor_file.h"
#include "sim/usb/profiles.h"
#include "sim/usb/usb_bus.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

constexpr uint8_t kHighSpeed = 0x01;
constexpr uint8_t kKeepTotalLength = 0x02;
constexpr unsigned kIdShift = 2, kIdMask = 0x07;
constexpr uint8_t kAmdController = 0x20;
constexpr uint8_t kHighestRate = 0x40;

struct DeviceIds {
    uint16_t vendorId, productId;
};
// Index 0 is an ordinary device under the maker's vendor ID; 1 to 5 are the special pairs.
constexpr DeviceIds kIds[] = {
    {0x2E7A, 0x0F00}, {0x2E7A, 0x0C3D}, {0x0499, 0x1504},
    {0x20B1, 0x0002}, {0x054C, 0x09D5}, {0x0944, 0x020A},
};
constexpr size_t kIdCount = sizeof(kIds) / sizeof(kIds[0]);

sim::usb::Bytes DeviceDescriptor(const DeviceIds& ids) {
    return sim::usb::DeviceDescriptorBuilder()
        .Class(0xEF, 0x02, 0x01) // interface association
        .Ids(ids.vendorId, ids.productId)
        .Strings(1, 2, 3)
        .Build();
}

size_t IdIndex(uint8_t control) {
    const size_t index = (control >> kIdShift) & kIdMask;
    return index < kIdCount ? index : 0;
}

// What the driver's clients ask a started device next, all of it arithmetic on what the
// descriptors said: the entities' names, links and controls, the rate range, each direction's
// capabilities, and the best format at one rate selected (both forms for playback) and given up
// again. Each device request costs a bus frame, so one rate per input; the control byte picks
// which.
void ExerciseModel(CUSBAudioAdapter& adapter, bool highestRate) {
    CUSBAudioCL& model = adapter.UsbAudio();
    for (CUSBAudioEntity* e = model.GetEntities(); e != nullptr; e = e->next) {
        char name[24];
        e->GetName(name, sizeof name);
        for (ULONG i = 0; i < e->GetInputCount(); ++i)
            model.FindEntity(static_cast<UCHAR>(e->GetInputID(i)));
        if (CUSBAudioTerminal* terminal = e->AsTerminal()) {
            terminal->GetControls();
            terminal->IsConnected();
        }
        if (CUSBAudioFeatureUnit* unit = e->AsFeatureUnit()) {
            // Every channel's bitmap is read; the volume range asked of the last that has one.
            LONG last = -1;
            for (LONG c = 0; c < unit->GetControlCount() && c < 256; ++c) {
                unit->HasChannelControl(UCHAR(c), kFeatureMute, kControlWrite);
                if (unit->HasChannelControl(UCHAR(c), kFeatureVolume, kControlRead))
                    last = c;
            }
            SHORT minimum = 0, maximum = 0;
            USHORT resolution = 0;
            if (last >= 0)
                unit->GetVolumeRange(UCHAR(last), &minimum, &maximum, &resolution);
        }
    }
    ULONG low = 0, high = 0;
    adapter.GetSampleRateRange(&low, &high);
    for (BOOLEAN capture : {BOOLEAN(FALSE), BOOLEAN(TRUE)}) {
        ULONG maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
        if (!NT_SUCCESS(model.GetStreamCapabilities(capture, &maxChannels, &minBits, &maxBits,
                                                    &minRate, &maxRate)))
            continue;
        const ULONG configured = adapter.ConfiguredRate() != 0 ? adapter.ConfiguredRate() : minRate;
        const ULONG rate = highestRate ? maxRate : configured;
        ULONG channels = 0, bits = 0;
        if (rate == 0 ||
            !NT_SUCCESS(model.GetBestFormat(capture, kFormatTagPcm, rate, &channels, &bits)))
            continue;
        ULONG outChannels = 0, outBits = 0, transferBytes = 0;
        if (NT_SUCCESS(model.SelectStreamingFormat(capture, kFormatTagPcm, channels, bits, rate, 10,
                                                   &outChannels, &outBits, &transferBytes))) {
            model.GetNominalFeedback(capture);
            model.IsClockStable(capture);
        }
        if (!capture) {
            ULONG nominal = 0, maxExcess = 0;
            LONG minExcess = 0;
            model.SelectStreamingFormat(capture, kFormatTagPcm, channels, bits, rate, 10,
                                        &outChannels, &outBits, &nominal, &minExcess, &maxExcess,
                                        &transferBytes);
        }
        model.SelectStreamingFormat(capture, 0, 0, 0, 0, 0, &outChannels, &outBits, &transferBytes);
    }
}

void Run(uint8_t control, sim::usb::Bytes configuration) {
    if (!(control & kKeepTotalLength) && configuration.size() >= 4) {
        configuration[2] = uint8_t(configuration.size());
        configuration[3] = uint8_t(configuration.size() >> 8);
    }
    const sim::usb::Speed speed =
        (control & kHighSpeed) ? sim::usb::Speed::High : sim::usb::Speed::Full;

    sim::MachineSettings settings;
    settings.timeLimit = sim::Seconds(60);
    settings.echoTrace = std::getenv("VLOR_FUZZ_TRACE") != nullptr;
    sim::Machine machine(settings);
    {
        sim::ThreadGuard guard(machine.Clock(), "fuzzer");
        km::pnp::RegisterDriver(u"vloraudio", DriverEntry);
        sim::usb::ControllerSettings controllerSettings;
        controllerSettings.speed = speed;
        if (control & kAmdController)
            controllerSettings.pciVendorId = 0x1022;
        sim::usb::HostController& controller = sim::usb::HostController::Create(controllerSettings);
        sim::usb::DescriptorSet descriptors{DeviceDescriptor(kIds[IdIndex(control)]),
                                            std::move(configuration)};
        std::unique_ptr<sim::usb::PluggedDevice> device = sim::usb::Plug(
            controller, sim::usb::ProfileFromDescriptors("fuzz", std::move(descriptors), speed));
        // A refused start has already removed the device and unloaded the driver; a started one
        // goes now, so the unload checks run for every input.
        if (km::pnp::State(device->Node()) == km::NodeState::Started) {
            PDEVICE_OBJECT fdo = device->Pdo()->AttachedDevice;
            ExerciseModel(*static_cast<CUSBAudioAdapter*>(GetAdapterExtension(fdo)->adapter),
                          (control & kHighestRate) != 0);
            NTSTATUS status = km::pnp::RemoveNode(device->Node());
            if (!NT_SUCCESS(status)) {
                std::fprintf(stderr, "removal refused, status 0x%08X\n", unsigned(status));
                std::abort();
            }
        }
        if (km::pnp::LoadedDriver(u"vloraudio") != nullptr) {
            std::fprintf(stderr, "driver still loaded after the device left\n");
            std::abort();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Mutations. Half of them are libFuzzer's own, on the raw bytes; the other half work on the
// chain of descriptors (change one inside, copy, drop, move, lengthen or shorten one) and then
// make the AudioControl header's wTotalLength cover its block again, so a change lands inside
// the audio function instead of breaking the walk that finds it.

using Chain = std::vector<sim::usb::Bytes>;

// The walkable descriptors of a configuration; whatever cannot be walked goes to `tail`.
Chain Split(const uint8_t* data, size_t size, sim::usb::Bytes* tail) {
    Chain chain;
    size_t at = 0;
    while (at + 2 <= size && data[at] >= 2 && at + data[at] <= size) {
        chain.emplace_back(data + at, data + at + data[at]);
        at += data[at];
    }
    tail->assign(data + at, data + size);
    return chain;
}

void FixControlHeaderLength(sim::usb::Bytes& c) {
    size_t at = 0;
    auto next = [&](size_t from) { return from + (c[from] >= 2 ? c[from] : c.size()); };
    for (; at + 9 <= c.size() && c[at] >= 2; at = next(at)) {
        const bool control = c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
                             (c[at + 5] == 1 || c[at + 5] == 0xFF) && c[at + 6] == 1;
        if (control)
            break;
    }
    if (at + 9 > c.size())
        return;
    const size_t header = next(at);
    if (header + 8 > c.size() || c[header] < 8 || c[header + 1] != USB_AUDIO_CS_INTERFACE ||
        c[header + 2] != USB_AUDIO_AC_HEADER)
        return;
    size_t end = header;
    do
        end = next(end);
    while (end + 2 <= c.size() && c[end] >= 2 && c[end + 1] != USB_INTERFACE_DESCRIPTOR_TYPE);
    const size_t total = (end < c.size() ? end : c.size()) - header;
    const size_t field = (c[header + 3] | c[header + 4] << 8) >= 0x0200 ? 6 : 5;
    c[header + field] = uint8_t(total);
    c[header + field + 1] = uint8_t(total >> 8);
}

size_t MutateChain(uint8_t* data, size_t size, size_t maxSize, std::minstd_rand& rng) {
    sim::usb::Bytes tail;
    Chain chain = Split(data + 1, size - 1, &tail);
    if (chain.empty())
        return 0;
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    const size_t i = pick(chain.size());
    switch (pick(5)) {
    case 0: { // inside one descriptor, its length kept
        sim::usb::Bytes& d = chain[i];
        if (d.size() <= 2)
            return 0;
        const size_t n = LLVMFuzzerMutate(d.data() + 2, d.size() - 2, d.size() - 2);
        std::fill(d.begin() + 2 + long(n), d.end(), uint8_t(0));
        break;
    }
    case 1: // a copy of one somewhere else
        chain.insert(chain.begin() + long(pick(chain.size() + 1)), chain[i]);
        break;
    case 2:
        chain.erase(chain.begin() + long(i));
        break;
    case 3: { // one moved
        sim::usb::Bytes d = std::move(chain[i]);
        chain.erase(chain.begin() + long(i));
        chain.insert(chain.begin() + long(pick(chain.size() + 1)), std::move(d));
        break;
    }
    default: { // one lengthened or shortened, new bytes random
        sim::usb::Bytes& d = chain[i];
        const size_t length = 2 + pick(254);
        while (d.size() < length)
            d.push_back(uint8_t(rng()));
        d.resize(length);
        d[0] = uint8_t(length);
        break;
    }
    }
    sim::usb::Bytes out{data[0]};
    for (const sim::usb::Bytes& d : chain)
        out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), tail.begin(), tail.end());
    if (out.size() > maxSize)
        return 0;
    sim::usb::Bytes configuration(out.begin() + 1, out.end());
    FixControlHeaderLength(configuration);
    std::copy(configuration.begin(), configuration.end(), out.begin() + 1);
    std::copy(out.begin(), out.end(), data);
    return out.size();
}

// ---------------------------------------------------------------------------------------------
// Seeds

bool WriteSeed(const std::filesystem::path& dir, const std::string& name, uint8_t control,
               const sim::usb::Bytes& configuration) {
    std::ofstream out(dir / name, std::ios::binary);
    out.put(char(control));
    out.write(reinterpret_cast<const char*>(configuration.data()),
              std::streamsize(configuration.size()));
    return bool(out);
}

uint8_t IdBits(uint16_t vendorId, uint16_t productId) {
    for (size_t i = 1; i < kIdCount; ++i)
        if (kIds[i].vendorId == vendorId && kIds[i].productId == productId)
            return uint8_t(i << kIdShift);
    return 0;
}

int WriteSeeds(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), error.message().c_str());
        return 1;
    }
    int written = 0;
    bool ok = true;
    for (const sim::usb::ProfileSummary& summary : sim::usb::ListProfiles()) {
        std::optional<sim::usb::DeviceProfile> p = sim::usb::FindProfile(summary.name);
        if (!p)
            continue;
        const uint8_t control = uint8_t((p->speed == sim::usb::Speed::High ? kHighSpeed : 0) |
                                        IdBits(p->vendorId, p->productId));
        ok &= WriteSeed(dir, "profile-" + summary.name, control, p->descriptors.configuration);
        ++written;
    }
    const std::filesystem::path devices = VLOR_DEVICES_DIR;
    for (const auto& entry : std::filesystem::directory_iterator(devices, error)) {
        if (entry.path().extension() != ".hex")
            continue;
        sim::usb::DescriptorFileResult r = sim::usb::LoadDescriptorFile(entry.path().string());
        if (!r.ok) {
            std::fprintf(stderr, "%s: %s\n", entry.path().c_str(), r.error.c_str());
            ok = false;
            continue;
        }
        const std::string stem = "device-" + entry.path().stem().string();
        ok &= WriteSeed(dir, stem + "-full", 0, r.descriptors.configuration);
        ok &= WriteSeed(dir, stem + "-high", kHighSpeed, r.descriptors.configuration);
        written += 2;
    }
    if (error) {
        std::fprintf(stderr, "cannot read %s: %s\n", devices.c_str(), error.message().c_str());
        ok = false;
    }
    std::printf("%d seeds written to %s\n", written, dir.c_str());
    return ok ? 0 : 1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp((*argv)[i], "--write-seeds") == 0) {
            if (i + 1 >= *argc) {
                std::fprintf(stderr, "--write-seeds needs a directory\n");
                std::exit(2);
            }
            std::exit(WriteSeeds((*argv)[i + 1]));
        }
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    std::minstd_rand rng(seed);
    if (size >= 3 && rng() % 2 == 0) {
        const size_t n = MutateChain(data, size, maxSize, rng);
        if (n != 0)
            return n;
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // wTotalLength cannot name more.
    if (size == 0 || size > 1 + 0xFFFF)
        return 0;
    Run(data[0], sim::usb::Bytes(data + 1, data + size));
    return 0;
}
