// The machine-wide registry: a tree of keys under "\Registry" holding typed values, with change
// notification. Both the kernel's Zw routines and the user-mode Reg* functions sit on top of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sim {

// Value types, with the numbers Windows gives them.
namespace reg {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kSz = 1;
inline constexpr uint32_t kExpandSz = 2;
inline constexpr uint32_t kBinary = 3;
inline constexpr uint32_t kDword = 4;
inline constexpr uint32_t kMultiSz = 7;
inline constexpr uint32_t kQword = 11;
} // namespace reg

struct RegistryValue {
    uint32_t type = reg::kNone;
    std::vector<uint8_t> data; // strings as UTF-16LE, with their terminating NULs
    bool operator==(const RegistryValue&) const = default;
};

struct RegistryValueEntry {
    std::u16string name;
    RegistryValue value;
};

// What a change notification reports about the key it names.
enum class RegistryChange {
    Value,   // a value was set or deleted
    Subkeys, // a subkey was created or deleted
    Deleted, // the key itself was deleted (the watch ends with this)
};

// The simple upcase the registry compares names with (ASCII, Latin-1, Greek and Cyrillic).
char16_t RegistryUpcase(char16_t c);
std::u16string RegistryFold(std::u16string_view s);
bool RegistryNamesEqual(std::u16string_view a, std::u16string_view b);

// Paths are the kernel's: "\Registry\Machine\SYSTEM\...", "\Registry\User\<sid>\...". Names
// compare case-insensitively and keep the case they were created with. The user-mode side maps
// its predefined keys onto roots (HKLM onto kMachineRoot, HKCU onto a key below kUserRoot) and
// works relative to open keys, which the KeyId forms serve. A new store holds the keys every
// machine starts with: the hives HARDWARE, SOFTWARE and SYSTEM under kMachineRoot and .Default
// under kUserRoot, SOFTWARE\Classes (HKCR), and SYSTEM\CurrentControlSet's Control, Enum and
// Services (CurrentControlSet is a plain key here, not a link).
//
// Keys are also addressed by KeyId, what an open handle holds: an id names one key for its whole
// life, so a handle to a deleted key stays dead (KeyDeleted) even if a key of the same name is
// created again, as on Windows.
class RegistryStore {
  public:
    using KeyId = uint64_t; // 0 is no key
    using WatchId = uint64_t;
    using Callback = std::function<void(RegistryChange change, const std::u16string& keyPath)>;

    static constexpr std::u16string_view kRoot = u"\\Registry";
    static constexpr std::u16string_view kMachineRoot = u"\\Registry\\Machine";
    static constexpr std::u16string_view kUserRoot = u"\\Registry\\User";
    static constexpr size_t kMaxKeyNameChars = 255;

    enum class Status {
        Ok,
        NotFound,   // no such key (or, for value operations, no such value)
        KeyDeleted, // the KeyId names a key that has been deleted
        BadPath,    // malformed: not under \Registry, an empty or over-long component
        HasSubkeys, // a key with subkeys cannot be deleted on its own
        Protected,  // hive roots (\Registry\Machine\SOFTWARE, ...) cannot be deleted
    };

    RegistryStore();
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // Joins a relative path onto a base path with one backslash.
    static std::u16string Join(std::u16string_view base, std::u16string_view relative);

    // ---- keys by id ----
    // `relative` is below `base`; with base 0 it is an absolute path. An empty relative path
    // names the base itself.
    Status Open(KeyId base, std::u16string_view relative, KeyId* key) const;
    // Creates the key; with `createParents` false the parent must exist (NtCreateKey's rule).
    Status Create(KeyId base, std::u16string_view relative, bool createParents, KeyId* key,
                  bool* created = nullptr);
    // Deletes the key; a key with subkeys only when `recursive`.
    Status DeleteKey(KeyId key, bool recursive = false);
    bool Exists(KeyId key) const;
    std::u16string PathOf(KeyId key) const; // "" for a deleted key

    Status SetValue(KeyId key, std::u16string_view name, uint32_t type, const void* data,
                    size_t size);
    Status GetValue(KeyId key, std::u16string_view name, RegistryValue* value) const;
    Status DeleteValue(KeyId key, std::u16string_view name);
    // Subkey names sorted case-insensitively; values in the order they were first set.
    Status Subkeys(KeyId key, std::vector<std::u16string>* names) const;
    Status Values(KeyId key, std::vector<RegistryValueEntry>* values) const;

    // ---- the same by absolute path (tests, tools, setup) ----
    bool CreateKey(std::u16string_view path); // with its parents; false for a bad path
    bool KeyExists(std::u16string_view path) const;
    Status DeleteKey(std::u16string_view path, bool recursive = false);
    // Creates the key (and parents) when absent.
    bool SetValue(std::u16string_view path, std::u16string_view name, uint32_t type,
                  std::vector<uint8_t> data);
    std::optional<RegistryValue> GetValue(std::u16string_view path, std::u16string_view name) const;
    bool DeleteValue(std::u16string_view path, std::u16string_view name);
    std::optional<std::vector<std::u16string>> Subkeys(std::u16string_view path) const;
    std::optional<std::vector<RegistryValueEntry>> Values(std::u16string_view path) const;

    bool SetDword(std::u16string_view path, std::u16string_view name, uint32_t value);
    bool SetQword(std::u16string_view path, std::u16string_view name, uint64_t value);
    bool SetString(std::u16string_view path, std::u16string_view name, std::u16string_view value,
                   uint32_t type = reg::kSz);
    bool SetMultiString(std::u16string_view path, std::u16string_view name,
                        const std::vector<std::u16string>& values);
    bool SetBinary(std::u16string_view path, std::u16string_view name, std::vector<uint8_t> data);
    std::optional<uint32_t> GetDword(std::u16string_view path, std::u16string_view name) const;
    // The string up to its first NUL, for REG_SZ and REG_EXPAND_SZ values.
    std::optional<std::u16string> GetString(std::u16string_view path,
                                            std::u16string_view name) const;

    // ---- change notification ----
    // Calls `callback` after every change in the key, or anywhere below it with `watchSubtree`,
    // naming the key that changed. Callbacks run on the changing thread after the store's lock
    // is released, so they may call back into the store; one already under way may still run
    // after Unwatch returns. A deleted key's watches fire Deleted and end. 0 when the key is
    // absent.
    WatchId Watch(KeyId key, bool watchSubtree, Callback callback);
    WatchId Watch(std::u16string_view path, bool watchSubtree, Callback callback);
    void Unwatch(WatchId id);

  private:
    struct Node {
        KeyId id = 0;
        std::u16string name;
        Node* parent = nullptr;
        std::map<std::u16string, std::unique_ptr<Node>> children; // by folded name
        std::vector<RegistryValueEntry> values;
        bool hiveRoot = false;
    };
    struct WatchRecord {
        KeyId key;
        bool subtree;
        std::shared_ptr<Callback> callback;
    };
    struct Pending {
        std::shared_ptr<Callback> callback;
        RegistryChange change;
        std::u16string path;
    };

    Node* NodeLocked(KeyId id) const;
    // Where a path starts (the root or the base key) and its components below that.
    Status StartLocked(KeyId base, std::u16string_view relative, Node** start,
                       std::vector<std::u16string_view>* parts) const;
    Status WalkLocked(KeyId base, std::u16string_view relative, Node** node) const;
    std::u16string PathLocked(const Node* node) const;
    RegistryValueEntry* FindValueLocked(Node* node, std::u16string_view name) const;
    void CollectLocked(const Node* node, RegistryChange change, std::vector<Pending>* out) const;
    void ForgetSubtreeLocked(Node* node, std::vector<Pending>* out);
    static void Deliver(std::vector<Pending>& pending);

    mutable std::mutex lock_;
    std::unique_ptr<Node> root_;
    std::unordered_map<KeyId, Node*> byId_;
    KeyId nextId_ = 1;
    std::map<WatchId, WatchRecord> watches_;
    WatchId nextWatch_ = 1;
};

} // namespace sim
