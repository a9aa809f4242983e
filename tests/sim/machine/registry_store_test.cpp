// The registry store: path and name rules, values, key deletion, change notification.
#include "sim/machine/registry_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

namespace sim {
namespace {

using Status = RegistryStore::Status;
using KeyId = RegistryStore::KeyId;

const std::u16string kVendor = u"\\Registry\\Machine\\SOFTWARE\\Vendor";

// Opening with base 0 takes the path as absolute. Case does not matter, and the roots themselves
// can be opened.
TEST(RegistryStorePaths, OpenFollowsTheKernelPathRules) {
    RegistryStore store;
    ASSERT_TRUE(store.CreateKey(kVendor));
    struct Case {
        std::u16string path;
        Status expected;
    } cases[] = {
        {u"\\Registry\\Machine\\SOFTWARE\\Vendor", Status::Ok},
        {u"\\REGISTRY\\machine\\software\\VENDOR", Status::Ok},
        {u"\\Registry", Status::Ok},
        {u"\\Registry\\User", Status::Ok},
        {u"\\Registry\\Machine\\SOFTWARE\\Vendorx", Status::NotFound},
        {u"\\Registry\\Machine\\Missing\\Vendor", Status::NotFound},
        {u"Registry\\Machine", Status::BadPath},
        {u"\\Registry\\\\Machine", Status::BadPath},
        {u"\\Registry\\Machine\\", Status::BadPath},
        {u"\\Device\\Machine", Status::BadPath},
        {u"", Status::BadPath},
        {u"\\Registry\\Machine\\" + std::u16string(256, u'k'), Status::BadPath},
    };
    // BadPath covers these inputs: a missing leading backslash, an empty component, a trailing
    // backslash, a root other than Registry, an empty path, and a 256-character component.
    for (const auto& c : cases) {
        KeyId key = 0;
        EXPECT_EQ(store.Open(0, c.path, &key), c.expected)
            << std::string(c.path.begin(), c.path.end());
    }
}

TEST(RegistryStorePaths, ANewStoreHasTheStandardKeys) {
    RegistryStore store;
    for (auto path :
         {u"\\Registry\\Machine\\SOFTWARE\\Classes", u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP",
          u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
          u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum", u"\\Registry\\User\\.Default"})
        EXPECT_TRUE(store.KeyExists(path))
            << std::string(path, path + std::char_traits<char16_t>::length(path));
}

TEST(RegistryStorePaths, NonAsciiNamesFoldToo) {
    RegistryStore store;
    // Case folding is not limited to ASCII: Ä and Cyrillic letters match their other case.
    ASSERT_TRUE(store.CreateKey(u"\\Registry\\Machine\\Gerät\\Звук"));
    EXPECT_TRUE(store.KeyExists(u"\\Registry\\Machine\\GERÄT\\ЗВУК"));
}

TEST(RegistryStorePaths, RelativeOpensStartAtTheBaseKey) {
    RegistryStore store;
    ASSERT_TRUE(store.CreateKey(kVendor + u"\\Product\\Settings"));
    KeyId vendor = 0;
    ASSERT_EQ(store.Open(0, kVendor, &vendor), Status::Ok);

    KeyId settings = 0;
    // A relative path starts from the base key and ignores case.
    EXPECT_EQ(store.Open(vendor, u"product\\SETTINGS", &settings), Status::Ok);
    // PathOf gives back the spelling the key was created with, not the spelling used to open it.
    EXPECT_EQ(store.PathOf(settings), kVendor + u"\\Product\\Settings");
    KeyId self = 0;
    // An empty relative path opens the base key itself and returns the same id.
    EXPECT_EQ(store.Open(vendor, u"", &self), Status::Ok);
    EXPECT_EQ(self, vendor);
    KeyId none = 0;
    // A leading backslash is not allowed on a path relative to a base key.
    EXPECT_EQ(store.Open(vendor, u"\\Product", &none), Status::BadPath);
    EXPECT_EQ(store.Open(vendor, u"Other", &none), Status::NotFound);
}

TEST(RegistryStoreKeys, CreateOnlyMakesParentsWhenAsked) {
    RegistryStore store;
    KeyId key = 0;
    bool created = false;
    // Without the parents flag the call fails and creates nothing, not even the existing part of
    // the chain.
    EXPECT_EQ(store.Create(0, kVendor + u"\\A\\B", false, &key, &created), Status::NotFound);
    EXPECT_FALSE(store.KeyExists(kVendor));

    ASSERT_EQ(store.Create(0, kVendor + u"\\A\\B", true, &key, &created), Status::Ok);
    EXPECT_TRUE(created);
    KeyId again = 0;
    // A differently cased path finds the existing key: created is false and the id is the same.
    ASSERT_EQ(store.Create(0, kVendor + u"\\a\\b", false, &again, &created), Status::Ok);
    EXPECT_FALSE(created);
    EXPECT_EQ(again, key);
}

TEST(RegistryStoreKeys, SubkeysKeepTheirCaseAndSortCaseInsensitively) {
    RegistryStore store;
    // "alpha" names the same key as "Alpha", so only three keys exist, and the first spelling is
    // kept.
    for (auto name : {u"beta", u"Alpha", u"GAMMA", u"alpha"})
        ASSERT_TRUE(store.CreateKey(RegistryStore::Join(kVendor, name)));
    auto names = store.Subkeys(kVendor);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::u16string>{u"Alpha", u"beta", u"GAMMA"}));
    // A missing key gives nullopt, not an empty list.
    EXPECT_FALSE(store.Subkeys(kVendor + u"\\Missing").has_value());
}

TEST(RegistryStoreKeys, DeleteRules) {
    RegistryStore store;
    ASSERT_TRUE(store.CreateKey(kVendor + u"\\Child\\Grandchild"));
    KeyId child = 0;
    ASSERT_EQ(store.Open(0, kVendor + u"\\Child", &child), Status::Ok);

    // A non-recursive delete refuses a key that still has subkeys. It accepts either an id or a
    // path.
    EXPECT_EQ(store.DeleteKey(child), Status::HasSubkeys);
    EXPECT_EQ(store.DeleteKey(kVendor + u"\\child\\grandchild"), Status::Ok);
    EXPECT_EQ(store.DeleteKey(child), Status::Ok);
    EXPECT_FALSE(store.KeyExists(kVendor + u"\\Child"));
    EXPECT_TRUE(store.KeyExists(kVendor));
    // The root keys and SOFTWARE are protected, even when the delete is recursive.
    EXPECT_EQ(store.DeleteKey(u"\\Registry\\Machine"), Status::Protected);
    EXPECT_EQ(store.DeleteKey(u"\\Registry\\Machine\\SOFTWARE", true), Status::Protected);
    EXPECT_EQ(store.DeleteKey(u"\\Registry"), Status::Protected);
    EXPECT_EQ(store.DeleteKey(kVendor + u"\\Child"), Status::NotFound);

    // An id outlives a key of the same name created later.
    ASSERT_TRUE(store.CreateKey(kVendor + u"\\Child"));
    // The old id does not attach to the new key of the same name. It reads as deleted, PathOf is
    // empty, and every operation returns KeyDeleted.
    EXPECT_FALSE(store.Exists(child));
    EXPECT_EQ(store.PathOf(child), u"");
    EXPECT_EQ(store.SetValue(child, u"x", reg::kDword, "\1\0\0\0", 4), Status::KeyDeleted);
    KeyId none = 0;
    EXPECT_EQ(store.Open(child, u"", &none), Status::KeyDeleted);
    EXPECT_EQ(store.Create(child, u"Sub", true, &none), Status::KeyDeleted);
}

TEST(RegistryStoreKeys, RecursiveDeleteRemovesTheSubtree) {
    RegistryStore store;
    ASSERT_TRUE(store.CreateKey(kVendor + u"\\A\\B\\C"));
    KeyId c = 0;
    ASSERT_EQ(store.Open(0, kVendor + u"\\A\\B\\C", &c), Status::Ok);
    // Deleting the subtree also invalidates the ids of descendants opened earlier, such as C.
    EXPECT_EQ(store.DeleteKey(kVendor + u"\\A", true), Status::Ok);
    EXPECT_FALSE(store.KeyExists(kVendor + u"\\A"));
    EXPECT_FALSE(store.Exists(c));
}

TEST(RegistryStoreValues, NamesAreCaseInsensitiveAndKeepTheirOrder) {
    RegistryStore store;
    // The convenience setters create kVendor, which a new store does not have.
    ASSERT_TRUE(store.SetDword(kVendor, u"Second", 2));
    ASSERT_TRUE(store.SetString(kVendor, u"", u"default"));
    ASSERT_TRUE(store.SetDword(kVendor, u"first", 1));
    // Setting an existing name replaces the value in its original slot. The stored spelling
    // "Second" stays.
    ASSERT_TRUE(store.SetDword(kVendor, u"SECOND", 22)); // replaces in place, keeps the name

    auto values = store.Values(kVendor);
    ASSERT_TRUE(values.has_value());
    ASSERT_EQ(values->size(), 3u);
    EXPECT_EQ((*values)[0].name, u"Second");
    // The empty name is an ordinary value and keeps its position in insertion order.
    EXPECT_EQ((*values)[1].name, u"");
    EXPECT_EQ((*values)[2].name, u"first");
    EXPECT_EQ(store.GetDword(kVendor, u"second"), 22u);
    EXPECT_EQ(store.GetString(kVendor, u""), u"default");

    EXPECT_TRUE(store.DeleteValue(kVendor, u"FIRST"));
    // Value names ignore case, and a second delete of the same name reports false.
    EXPECT_FALSE(store.DeleteValue(kVendor, u"first"));
    EXPECT_FALSE(store.GetValue(kVendor, u"first").has_value());
}

TEST(RegistryStoreValues, StringsAreStoredAsWindowsStoresThem) {
    RegistryStore store;
    ASSERT_TRUE(store.SetString(kVendor, u"Name", u"Ab"));
    ASSERT_TRUE(store.SetMultiString(kVendor, u"List", {u"x", u"yz"}));
    ASSERT_TRUE(store.SetQword(kVendor, u"Big", 0x0102030405060708ull));

    // REG_SZ is stored as UTF-16LE with its terminator: "Ab" becomes 6 bytes.
    EXPECT_EQ(store.GetValue(kVendor, u"Name"), (RegistryValue{reg::kSz, {'A', 0, 'b', 0, 0, 0}}));
    // Each string ends with its own null, and one more null closes the list: x, then yz, then the
    // list end makes 12 bytes.
    EXPECT_EQ(store.GetValue(kVendor, u"List"),
              (RegistryValue{reg::kMultiSz, {'x', 0, 0, 0, 'y', 0, 'z', 0, 0, 0, 0, 0}}));
    // QWORD bytes are little-endian, so 0x01…08 is stored lowest byte first.
    EXPECT_EQ(store.GetValue(kVendor, u"Big"),
              (RegistryValue{reg::kQword, {8, 7, 6, 5, 4, 3, 2, 1}}));
    // The typed getters answer only for their own types.
    EXPECT_FALSE(store.GetDword(kVendor, u"Name").has_value());
    EXPECT_FALSE(store.GetString(kVendor, u"Big").has_value());
}

// ---- change notification ----

struct Seen {
    // One notification as the callback received it: the kind of change and the path of the key
    // that changed.
    RegistryChange change;
    std::u16string path;
    bool operator==(const Seen&) const = default;
};

class RegistryStoreWatch : public testing::Test {
  protected:
    void SetUp() override {
        // Child is there for the subtree cases. Elsewhere is a key outside the watched tree.
        ASSERT_TRUE(store_.CreateKey(kVendor + u"\\Child"));
        ASSERT_TRUE(store_.CreateKey(u"\\Registry\\Machine\\Elsewhere"));
    }
    RegistryStore::WatchId Watch(bool subtree) {
        // Every watch made here is on kVendor and records each call in seen_.
        return store_.Watch(kVendor, subtree,
                            [this](RegistryChange change, const std::u16string& p) {
                                seen_.push_back({change, p});
                            });
    }
    RegistryStore store_;
    std::vector<Seen> seen_;
};

TEST_F(RegistryStoreWatch, FiresForChangesInTheKeyOrItsSubtree) {
    const std::u16string child = kVendor + u"\\Child";
    struct Case {
        const char* what;
        bool subtree;
        std::function<void(RegistryStore&)> change;
        std::vector<Seen> expected;
    } cases[] = {
        {"value set",
         false,
         [](auto& s) { s.SetDword(kVendor, u"v", 1); },
         {{RegistryChange::Value, kVendor}}},
        {"value deleted",
         false,
         [](auto& s) {
             s.SetDword(kVendor, u"v", 1);
             s.DeleteValue(kVendor, u"v");
         },
         {{RegistryChange::Value, kVendor}, {RegistryChange::Value, kVendor}}},
        {"subkey created",
         false,
         [](auto& s) { s.CreateKey(kVendor + u"\\New"); },
         {{RegistryChange::Subkeys, kVendor}}},
        {"subkey deleted",
         false,
         [&](auto& s) { s.DeleteKey(child); },
         {{RegistryChange::Subkeys, kVendor}}},
        {"value below, flat watch", false, [&](auto& s) { s.SetDword(child, u"v", 1); }, {}},
        {"value below, subtree watch",
         true,
         [&](auto& s) { s.SetDword(child, u"v", 1); },
         {{RegistryChange::Value, child}}},
        {"deep create, subtree watch",
         true,
         [&](auto& s) { s.CreateKey(child + u"\\X\\Y"); },
         {{RegistryChange::Subkeys, child}}},
        {"another key",
         true,
         [](auto& s) { s.SetDword(u"\\Registry\\Machine\\Elsewhere", u"v", 1); },
         {}},
        {"unchanged create", true, [&](auto& s) { s.CreateKey(child); }, {}},
        {"key deleted",
         true,
         [](auto& s) { s.DeleteKey(kVendor, true); },
         {{RegistryChange::Deleted, kVendor}}},
    };
    // Each case starts from a fresh kVendor\Child and a new watch. The reset's own delete and
    // create come before Watch, so they are not recorded.
    for (const auto& c : cases) {
        store_.DeleteKey(kVendor, true);
        ASSERT_TRUE(store_.CreateKey(child));
        seen_.clear();
        auto id = Watch(c.subtree);
        // A zero id means the watch failed, as it does for a missing key.
        ASSERT_NE(id, 0u);
        // Expected results per case: a flat watch reports only kVendor's own values and subkeys. A
        // subtree watch reports the deeper key's path. A deep create reports once, for Child, the
        // existing key that gained a subkey. Recreating an existing key reports nothing.
        c.change(store_);
        EXPECT_EQ(seen_, c.expected) << c.what;
        store_.Unwatch(id);
    }
}

TEST_F(RegistryStoreWatch, EndsAtUnwatchOrDeletion) {
    auto id = Watch(false);
    // After Unwatch the callback is no longer called.
    store_.Unwatch(id);
    store_.SetDword(kVendor, u"v", 1);
    EXPECT_TRUE(seen_.empty());

    Watch(false);
    // Deleting the watched key sends one Deleted and ends the watch. The recreated key of the same
    // name is not watched.
    ASSERT_EQ(store_.DeleteKey(kVendor, true), Status::Ok);
    ASSERT_TRUE(store_.CreateKey(kVendor)); // same name, another key: the watch is gone
    store_.SetDword(kVendor, u"v", 1);
    EXPECT_EQ(seen_, (std::vector<Seen>{{RegistryChange::Deleted, kVendor}}));

    // Watching a key that does not exist returns 0 and registers nothing.
    EXPECT_EQ(store_.Watch(u"\\Registry\\Machine\\Absent", false, [](auto, const auto&) {}), 0u);
}

TEST_F(RegistryStoreWatch, ParentSeesTheDeletionOfAWatchedChild) {
    const std::u16string child = kVendor + u"\\Child";
    store_.Watch(child, false, [this](RegistryChange change, const std::u16string& p) {
        seen_.push_back({change, p});
    });
    Watch(false);
    // The child's own watch hears Deleted before the parent's watch hears Subkeys.
    ASSERT_EQ(store_.DeleteKey(child), Status::Ok);
    EXPECT_EQ(seen_, (std::vector<Seen>{{RegistryChange::Deleted, child},
                                        {RegistryChange::Subkeys, kVendor}}));
}

TEST_F(RegistryStoreWatch, CallbacksMayUseTheStore) {
    store_.Watch(kVendor, false, [this](RegistryChange, const std::u16string&) {
        seen_.push_back({RegistryChange::Value, u""});
        if (seen_.size() == 1)
            store_.SetDword(kVendor, u"echo", store_.GetDword(kVendor, u"v").value_or(0) + 1);
    });
    store_.SetDword(kVendor, u"v", 41);
    EXPECT_EQ(store_.GetDword(kVendor, u"echo"), 42u);
    EXPECT_EQ(seen_.size(), 2u);
}

TEST(RegistryStoreThreads, ConcurrentWritersAllLand) {
    RegistryStore store;
    std::vector<std::thread> writers;
    // These are plain host threads with no scheduler. Each writes its own key, creating it on
    // first set, plus one value all threads share.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&store, t] {
            std::u16string key = kVendor + u"\\W" + static_cast<char16_t>(u'0' + t);
            for (uint32_t i = 0; i < 200; ++i) {
                store.SetDword(key, u"count", i + 1);
                store.SetDword(kVendor, u"shared", i);
                store.Subkeys(kVendor);
            }
        });
    for (auto& w : writers)
        w.join();
    // Each key's last write is i + 1 = 200. Exactly four subkeys exist, because the concurrent
    // Subkeys reads create nothing.
    EXPECT_EQ(store.Subkeys(kVendor)->size(), 4u);
    for (auto name : {u"W0", u"W1", u"W2", u"W3"})
        EXPECT_EQ(store.GetDword(RegistryStore::Join(kVendor, name), u"count"), 200u);
}

} // namespace
} // namespace sim
