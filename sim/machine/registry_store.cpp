// The machine-wide registry store: key tree, values and change notification.
#include "sim/machine/registry_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

namespace sim {

// Values are kept as Windows keeps them (little-endian); the host is assumed to be so too.
static_assert(std::endian::native == std::endian::little);

// Fixed offsets map lower case to upper case. ASCII a-z and Latin-1 0xE0-0xFE (except 0xF7) move
// down by 0x20, so 0xE4 becomes 0xC4. 0xFF becomes 0x178. Greek 0x3B1-0x3C9 (except final sigma
// 0x3C2) and Cyrillic 0x430-0x44F move down by 0x20. Cyrillic 0x450-0x45F moves down by 0x50.
// Every other unit comes back unchanged.
char16_t RegistryUpcase(char16_t c) {
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2)
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F)
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 0x50);
    return c;
}

// The folded form is the key of Node::children, so names that differ only in case land on the same
// map entry.
std::u16string RegistryFold(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out)
        c = RegistryUpcase(c);
    return out;
}

// Upcasing never changes a name's length, so names of different lengths can be rejected before
// comparing unit by unit.
bool RegistryNamesEqual(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (RegistryUpcase(a[i]) != RegistryUpcase(b[i]))
            return false;
    return true;
}

namespace {

// Splits a backslash-separated path; false for an empty or over-long component.
bool Split(std::u16string_view path, std::vector<std::u16string_view>* parts) {
    // An empty path gives no parts and succeeds; callers take that to name the key they start
    // from.
    parts->clear();
    if (path.empty())
        return true;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(u'\\', start);
        // "A\\B" yields "A" then "B"; a leading, trailing or doubled backslash yields an empty
        // part, which fails below.
        std::u16string_view part = path.substr(
            start, end == std::u16string_view::npos ? path.size() - start : end - start);
        if (part.empty() || part.size() > RegistryStore::kMaxKeyNameChars)
            return false;
        parts->push_back(part);
        if (end == std::u16string_view::npos)
            return true;
        start = end + 1;
    }
}

std::vector<uint8_t> Bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(p, p + size);
}

// Adds one NUL terminator, so u"ab" becomes 6 bytes: a,0,b,0,0,0.
std::vector<uint8_t> StringBytes(std::u16string_view s) {
    std::vector<uint8_t> out((s.size() + 1) * sizeof(char16_t), 0);
    if (!s.empty())
        std::memcpy(out.data(), s.data(), s.size() * sizeof(char16_t));
    return out;
}

} // namespace

// The root is named "Registry" (kRoot without its backslash), gets id 1 and counts as a hive root,
// so it can never be deleted.
RegistryStore::RegistryStore() : root_(std::make_unique<Node>()) {
    root_->id = nextId_++;
    root_->name = std::u16string(kRoot.substr(1));
    root_->hiveRoot = true;
    byId_[root_->id] = root_.get();
    // The keys every Windows machine starts with; the hive roots among them cannot be deleted.
    for (auto hive : {u"Machine", u"User", u"Machine\\HARDWARE", u"Machine\\SOFTWARE",
                      u"Machine\\SYSTEM", u"User\\.Default"}) {
        KeyId id = 0;
        // Every hive is listed after the hive it lives under, so Create always finds its parent
        // and hands back the new id to flag. No watch exists yet, so no notification is queued.
        Create(root_->id, hive, true, &id);
        byId_[id]->hiveRoot = true;
    }
    // These keys are not flagged as hive roots and can be deleted later; createParents builds the
    // intermediate keys such as Microsoft and CurrentControlSet.
    for (auto key :
         {u"Machine\\HARDWARE\\DEVICEMAP", u"Machine\\SOFTWARE\\Classes",
          u"Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
          u"Machine\\SYSTEM\\CurrentControlSet\\Control", u"Machine\\SYSTEM\\CurrentControlSet\\Enum",
          u"Machine\\SYSTEM\\CurrentControlSet\\Services"})
        Create(root_->id, key, true, nullptr);
}

RegistryStore::~RegistryStore() = default;

// A backslash is inserted only when neither side supplies one: "A" and "B" give "A\\B", "A\\" and
// "B" give "A\\B", and an empty relative path returns the base unchanged.
std::u16string RegistryStore::Join(std::u16string_view base, std::u16string_view relative) {
    std::u16string out(base);
    if (relative.empty())
        return out;
    if (!out.empty() && out.back() != u'\\' && relative.front() != u'\\')
        out += u'\\';
    out += relative;
    return out;
}

// Deleting a key erases its id from byId_, so a stale id comes back null here, which callers turn
// into KeyDeleted.
RegistryStore::Node* RegistryStore::NodeLocked(KeyId id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

RegistryStore::Status RegistryStore::StartLocked(KeyId base, std::u16string_view relative,
                                                 Node** start,
                                                 std::vector<std::u16string_view>* parts) const {
    // An absolute path must start with a backslash and its first component must equal the root's
    // name case-insensitively. "\\registry\\Machine" leaves parts {"Machine"}, while "\\" alone
    // splits to nothing and is BadPath.
    if (base == 0) {
        if (relative.empty() || relative.front() != u'\\' || !Split(relative.substr(1), parts) ||
            parts->empty() || !RegistryNamesEqual(parts->front(), root_->name))
            return Status::BadPath;
        parts->erase(parts->begin());
        *start = root_.get();
        return Status::Ok;
    }
    *start = NodeLocked(base);
    // A nonzero base that is not in byId_ belongs to a deleted key.
    if (*start == nullptr)
        return Status::KeyDeleted;
    // A path relative to a key must not start with a backslash.
    if ((!relative.empty() && relative.front() == u'\\') || !Split(relative, parts))
        return Status::BadPath;
    return Status::Ok;
}

RegistryStore::Status RegistryStore::WalkLocked(KeyId base, std::u16string_view relative,
                                                Node** node) const {
    Node* at = nullptr;
    std::vector<std::u16string_view> parts;
    if (Status s = StartLocked(base, relative, &at, &parts); s != Status::Ok)
        return s;
    for (auto part : parts) {
        // Lookups use the folded name, so "software" finds the child stored as "SOFTWARE".
        auto it = at->children.find(RegistryFold(part));
        if (it == at->children.end())
            return Status::NotFound;
        at = it->second.get();
    }
    *node = at;
    return Status::Ok;
}

// Collects the chain up to the root, then writes it root first, each name after a backslash with
// its stored case, e.g. "\\Registry\\Machine\\SOFTWARE".
std::u16string RegistryStore::PathLocked(const Node* node) const {
    std::vector<const Node*> chain;
    for (const Node* n = node; n != nullptr; n = n->parent)
        chain.push_back(n);
    std::u16string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += u'\\';
        out += (*it)->name;
    }
    return out;
}

// A linear scan, case-insensitive; value names are not indexed.
RegistryValueEntry* RegistryStore::FindValueLocked(Node* node, std::u16string_view name) const {
    for (auto& v : node->values)
        if (RegistryNamesEqual(v.name, name))
            return &v;
    return nullptr;
}

// A watch matches when it is on the changed key itself, or is a subtree watch on any ancestor. The
// callback's shared_ptr is copied, so a Deliver after Unwatch still has it.
void RegistryStore::CollectLocked(const Node* node, RegistryChange change,
                                  std::vector<Pending>* out) const {
    // Skips building the ancestor set and the path when nobody watches.
    if (watches_.empty())
        return;
    std::unordered_set<KeyId> ancestors;
    for (const Node* n = node->parent; n != nullptr; n = n->parent)
        ancestors.insert(n->id);
    std::u16string path = PathLocked(node);
    for (const auto& [id, w] : watches_)
        if (w.key == node->id || (w.subtree && ancestors.count(w.key) != 0))
            out->push_back(Pending{w.callback, change, path});
}

// Children are handled first, so the deepest keys' Deleted notifications are queued first. Watches
// on removed keys are dropped and their ids leave byId_. The nodes themselves are freed only when
// the caller erases the top one from its parent's map.
void RegistryStore::ForgetSubtreeLocked(Node* node, std::vector<Pending>* out) {
    for (auto& [name, child] : node->children)
        ForgetSubtreeLocked(child.get(), out);
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->second.key == node->id) {
            out->push_back(Pending{it->second.callback, RegistryChange::Deleted, PathLocked(node)});
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
    byId_.erase(node->id);
}

// Runs after the caller has released lock_, so a callback may call back into the store.
void RegistryStore::Deliver(std::vector<Pending>& pending) {
    for (auto& p : pending)
        (*p.callback)(p.change, p.path);
}

// ---- keys by id ----

RegistryStore::Status RegistryStore::Open(KeyId base, std::u16string_view relative,
                                          KeyId* key) const {
    std::lock_guard<std::mutex> hold(lock_);
    Node* node = nullptr;
    Status s = WalkLocked(base, relative, &node);
    if (s == Status::Ok)
        *key = node->id;
    return s;
}

// Existing components are walked and absent ones created; each new node gets a fresh id, so a
// re-created name never revives an old handle.
RegistryStore::Status RegistryStore::Create(KeyId base, std::u16string_view relative,
                                            bool createParents, KeyId* key, bool* created) {
    std::vector<Pending> pending;
    {
        std::lock_guard<std::mutex> hold(lock_);
        Node* at = nullptr;
        std::vector<std::u16string_view> parts;
        if (Status s = StartLocked(base, relative, &at, &parts); s != Status::Ok)
            return s;
        // The key the first new node was attached under; one Subkeys notification there covers the
        // whole new chain. Creating "A\\B\\C" when only A exists gives firstParent A and created
        // true.
        Node* firstParent = nullptr;
        for (size_t i = 0; i < parts.size(); ++i) {
            std::u16string folded = RegistryFold(parts[i]);
            auto it = at->children.find(folded);
            if (it != at->children.end()) {
                at = it->second.get();
                continue;
            }
            // With createParents false only the last component may be new, so this return never
            // leaves partly built keys behind.
            if (!createParents && i + 1 < parts.size())
                return Status::NotFound;
            auto node = std::make_unique<Node>();
            node->id = nextId_++;
            node->name = std::u16string(parts[i]);
            node->parent = at;
            byId_[node->id] = node.get();
            if (firstParent == nullptr)
                firstParent = at;
            at = at->children.emplace(std::move(folded), std::move(node)).first->second.get();
        }
        // Opening an existing key sends no notification and reports created as false.
        if (firstParent != nullptr)
            CollectLocked(firstParent, RegistryChange::Subkeys, &pending);
        if (created != nullptr)
            *created = firstParent != nullptr;
        if (key != nullptr)
            *key = at->id;
    }
    // Notifications go out only after the lock is released, matching the contract given for Watch.
    Deliver(pending);
    return Status::Ok;
}

RegistryStore::Status RegistryStore::DeleteKey(KeyId key, bool recursive) {
    std::vector<Pending> pending;
    {
        std::lock_guard<std::mutex> hold(lock_);
        Node* node = NodeLocked(key);
        if (node == nullptr)
            return Status::KeyDeleted;
        // The hive check comes first, so SOFTWARE is Protected even when recursive is true.
        if (node->hiveRoot)
            return Status::Protected;
        if (!node->children.empty() && !recursive)
            return Status::HasSubkeys;
        Node* parent = node->parent;
        // Must run before the erase below, while the subtree's nodes still exist to walk.
        ForgetSubtreeLocked(node, &pending);
        // parent is never null here, because the root is a hive root and returns Protected above.
        parent->children.erase(RegistryFold(node->name));
        // The parent's Subkeys change is queued after the removed keys' Deleted notifications.
        CollectLocked(parent, RegistryChange::Subkeys, &pending);
    }
    Deliver(pending);
    return Status::Ok;
}

bool RegistryStore::Exists(KeyId key) const {
    std::lock_guard<std::mutex> hold(lock_);
    return NodeLocked(key) != nullptr;
}

std::u16string RegistryStore::PathOf(KeyId key) const {
    std::lock_guard<std::mutex> hold(lock_);
    Node* node = NodeLocked(key);
    return node == nullptr ? std::u16string() : PathLocked(node);
}

RegistryStore::Status RegistryStore::SetValue(KeyId key, std::u16string_view name, uint32_t type,
                                              const void* data, size_t size) {
    std::vector<Pending> pending;
    {
        std::lock_guard<std::mutex> hold(lock_);
        Node* node = NodeLocked(key);
        if (node == nullptr)
            return Status::KeyDeleted;
        RegistryValue value{type, Bytes(data, size)};
        // Replacing a value keeps its place in values, so Values keeps the order in which names
        // were first set.
        if (RegistryValueEntry* existing = FindValueLocked(node, name))
            existing->value = std::move(value);
        else
            node->values.push_back(RegistryValueEntry{std::u16string(name), std::move(value)});
        // Notifies watches on this key and subtree watches on its ancestors, including when the
        // new bytes equal the old.
        CollectLocked(node, RegistryChange::Value, &pending);
    }
    Deliver(pending);
    return Status::Ok;
}

RegistryStore::Status RegistryStore::GetValue(KeyId key, std::u16string_view name,
                                              RegistryValue* value) const {
    std::lock_guard<std::mutex> hold(lock_);
    Node* node = NodeLocked(key);
    if (node == nullptr)
        return Status::KeyDeleted;
    RegistryValueEntry* entry = FindValueLocked(node, name);
    if (entry == nullptr)
        return Status::NotFound;
    *value = entry->value;
    return Status::Ok;
}

RegistryStore::Status RegistryStore::DeleteValue(KeyId key, std::u16string_view name) {
    std::vector<Pending> pending;
    {
        std::lock_guard<std::mutex> hold(lock_);
        Node* node = NodeLocked(key);
        if (node == nullptr)
            return Status::KeyDeleted;
        auto it = std::find_if(node->values.begin(), node->values.end(),
                               [&](const auto& v) { return RegistryNamesEqual(v.name, name); });
        if (it == node->values.end())
            return Status::NotFound;
        // vector::erase keeps the order of the remaining values.
        node->values.erase(it);
        CollectLocked(node, RegistryChange::Value, &pending);
    }
    Deliver(pending);
    return Status::Ok;
}

RegistryStore::Status RegistryStore::Subkeys(KeyId key, std::vector<std::u16string>* names) const {
    std::lock_guard<std::mutex> hold(lock_);
    Node* node = NodeLocked(key);
    if (node == nullptr)
        return Status::KeyDeleted;
    // children is a map keyed by folded name, so names come out in case-insensitive order, each in
    // its stored case.
    names->clear();
    for (const auto& [folded, child] : node->children)
        names->push_back(child->name);
    return Status::Ok;
}

RegistryStore::Status RegistryStore::Values(KeyId key,
                                            std::vector<RegistryValueEntry>* values) const {
    std::lock_guard<std::mutex> hold(lock_);
    Node* node = NodeLocked(key);
    if (node == nullptr)
        return Status::KeyDeleted;
    *values = node->values;
    return Status::Ok;
}

// ---- by path ----

bool RegistryStore::CreateKey(std::u16string_view path) {
    // Base 0 makes the path absolute; parents are created as needed.
    return Create(0, path, true, nullptr) == Status::Ok;
}

bool RegistryStore::KeyExists(std::u16string_view path) const {
    KeyId key = 0;
    return Open(0, path, &key) == Status::Ok;
}

RegistryStore::Status RegistryStore::DeleteKey(std::u16string_view path, bool recursive) {
    KeyId key = 0;
    Status s = Open(0, path, &key);
    // Errors from Open, such as BadPath or NotFound, are returned as they are.
    return s == Status::Ok ? DeleteKey(key, recursive) : s;
}

bool RegistryStore::SetValue(std::u16string_view path, std::u16string_view name, uint32_t type,
                             std::vector<uint8_t> data) {
    KeyId key = 0;
    // The key and any parents are created when absent, so only a bad path or a failing SetValue
    // returns false.
    if (Create(0, path, true, &key) != Status::Ok)
        return false;
    return SetValue(key, name, type, data.data(), data.size()) == Status::Ok;
}

std::optional<RegistryValue> RegistryStore::GetValue(std::u16string_view path,
                                                     std::u16string_view name) const {
    KeyId key = 0;
    RegistryValue value;
    // An absent key and an absent value both come back as nullopt.
    if (Open(0, path, &key) != Status::Ok || GetValue(key, name, &value) != Status::Ok)
        return std::nullopt;
    return value;
}

bool RegistryStore::DeleteValue(std::u16string_view path, std::u16string_view name) {
    KeyId key = 0;
    return Open(0, path, &key) == Status::Ok && DeleteValue(key, name) == Status::Ok;
}

std::optional<std::vector<std::u16string>> RegistryStore::Subkeys(std::u16string_view path) const {
    KeyId key = 0;
    std::vector<std::u16string> names;
    if (Open(0, path, &key) != Status::Ok || Subkeys(key, &names) != Status::Ok)
        return std::nullopt;
    return names;
}

std::optional<std::vector<RegistryValueEntry>>
RegistryStore::Values(std::u16string_view path) const {
    KeyId key = 0;
    std::vector<RegistryValueEntry> values;
    if (Open(0, path, &key) != Status::Ok || Values(key, &values) != Status::Ok)
        return std::nullopt;
    return values;
}

bool RegistryStore::SetDword(std::u16string_view path, std::u16string_view name, uint32_t value) {
    // The static_assert above makes the host's byte order the stored little-endian order.
    return SetValue(path, name, reg::kDword, Bytes(&value, sizeof(value)));
}

bool RegistryStore::SetQword(std::u16string_view path, std::u16string_view name, uint64_t value) {
    return SetValue(path, name, reg::kQword, Bytes(&value, sizeof(value)));
}

bool RegistryStore::SetString(std::u16string_view path, std::u16string_view name,
                              std::u16string_view value, uint32_t type) {
    return SetValue(path, name, type, StringBytes(value));
}

bool RegistryStore::SetMultiString(std::u16string_view path, std::u16string_view name,
                                   const std::vector<std::u16string>& values) {
    // Each string is followed by a NUL, and StringBytes adds the final one: {"a","b"} gives
    // a\0b\0\0, 10 bytes. An empty list gives a single NUL, 2 bytes.
    std::u16string joined;
    for (const auto& v : values) {
        joined += v;
        joined += u'\0';
    }
    return SetValue(path, name, reg::kMultiSz, StringBytes(joined));
}

bool RegistryStore::SetBinary(std::u16string_view path, std::u16string_view name,
                              std::vector<uint8_t> data) {
    return SetValue(path, name, reg::kBinary, std::move(data));
}

std::optional<uint32_t> RegistryStore::GetDword(std::u16string_view path,
                                                std::u16string_view name) const {
    auto value = GetValue(path, name);
    // Only a REG_DWORD of exactly 4 bytes is accepted; a REG_QWORD or a short value is nullopt.
    if (!value || value->type != reg::kDword || value->data.size() != sizeof(uint32_t))
        return std::nullopt;
    uint32_t out = 0;
    std::memcpy(&out, value->data.data(), sizeof(out));
    return out;
}

std::optional<std::u16string> RegistryStore::GetString(std::u16string_view path,
                                                       std::u16string_view name) const {
    auto value = GetValue(path, name);
    if (!value || (value->type != reg::kSz && value->type != reg::kExpandSz))
        return std::nullopt;
    // Whole UTF-16 units only; an odd trailing byte is dropped.
    std::u16string out(value->data.size() / sizeof(char16_t), u'\0');
    if (!out.empty())
        std::memcpy(out.data(), value->data.data(), out.size() * sizeof(char16_t));
    // When there is no NUL, find returns npos and min keeps the whole string.
    out.resize(std::min(out.size(), out.find(u'\0')));
    return out;
}

// ---- change notification ----

RegistryStore::WatchId RegistryStore::Watch(KeyId key, bool watchSubtree, Callback callback) {
    std::lock_guard<std::mutex> hold(lock_);
    // Watch ids start at 1, so 0 never names a real watch.
    if (NodeLocked(key) == nullptr)
        return 0;
    WatchId id = nextWatch_++;
    // Stored in a shared_ptr so that queued Pending entries keep the callback alive across
    // Unwatch.
    watches_[id] = WatchRecord{key, watchSubtree, std::make_shared<Callback>(std::move(callback))};
    return id;
}

RegistryStore::WatchId RegistryStore::Watch(std::u16string_view path, bool watchSubtree,
                                            Callback callback) {
    KeyId key = 0;
    if (Open(0, path, &key) != Status::Ok)
        return 0;
    return Watch(key, watchSubtree, std::move(callback));
}

void RegistryStore::Unwatch(WatchId id) {
    std::lock_guard<std::mutex> hold(lock_);
    // Erasing an unknown id, or one already ended by a Deleted notification, changes nothing.
    watches_.erase(id);
}

} // namespace sim
