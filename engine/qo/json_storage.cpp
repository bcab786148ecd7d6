#include "qo/json_storage.h"

#include <algorithm>

#include "qo/die.h"

namespace qo {

namespace {

// Blocks grow from the first one's size by doubling up to this; a request larger than a quarter
// of it gets a block of its own, so that little is left unused at a block's end.
constexpr size_t kMaxBlock = size_t(64) << 10;

uint32_t hashText(const char* p, size_t n) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    if (n) {
        uint64_t w = 0;
        memcpy(&w, p, n);
        h = (h ^ w) * 0x94d049bb133111ebull;
        h ^= h >> 29;
    }
    return uint32_t(h ^ (h >> 32));
}

uint32_t hashKey(const Json& key) {
    const StringRange t = JsonStorage::text(key);
    return hashText(t.begin, t.size());
}

bool keyIs(const Json& key, StringRange text) {
    const StringRange k = JsonStorage::text(key);
    return k.size() == text.size() && memcmp(k.begin, text.begin, k.size()) == 0;
}

// An index for the object's capacity; the old one, if any, is replaced.
void buildIndex(JsonObjectData* o) {
    if (o->capacity >= UINT32_MAX) throw std::bad_alloc();  // slots hold 32-bit positions
    size_t slots = 64;
    while (slots < 2 * o->capacity) slots *= 2;
    free(o->index);
    o->index = static_cast<JsonIndexSlot*>(jsonHeapAlloc(slots * sizeof(JsonIndexSlot)));
    memset(o->index, 0, slots * sizeof(JsonIndexSlot));
    o->indexMask = slots - 1;
    for (size_t m = 0; m < o->size; ++m) {
        const uint32_t h = hashKey(o->members[m].key);
        size_t i = h & o->indexMask;
        while (o->index[i].member) i = (i + 1) & o->indexMask;
        o->index[i] = {h, uint32_t(m + 1)};
    }
}

// The slot that holds member m.
size_t slotOf(const JsonObjectData* o, size_t m) {
    size_t i = hashKey(o->members[m].key) & o->indexMask;
    while (o->index[i].member != m + 1) i = (i + 1) & o->indexMask;
    return i;
}

// Empties slot i, moving later slots of the same probe run back so that every key stays
// reachable from its home slot.
void eraseSlot(JsonObjectData* o, size_t i) {
    const size_t mask = o->indexMask;
    for (size_t j = (i + 1) & mask; o->index[j].member; j = (j + 1) & mask) {
        const size_t home = o->index[j].hash & mask;
        // The entry at j may stay when its home lies cyclically in (i, j].
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        o->index[i] = o->index[j];
        i = j;
    }
    o->index[i] = {0, 0};
}

// Moves a list to a heap block of n places (n above the capacity); storage that came with the
// datum stays where it is, unused.
template <class T>
void grow(T*& items, size_t size, size_t& capacity, T* inlineItems, size_t n) {
    if (n <= capacity) return;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    T* moved = static_cast<T*>(jsonHeapAlloc(n * sizeof(T)));
    JsonStorage::relocate(moved, items, size);
    if (items != inlineItems) free(items);
    items = moved;
    capacity = n;
}

} // namespace

void* jsonHeapAlloc(size_t bytes) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

// [SECTION] Store

JsonArena* JsonArena::create(size_t firstBlock) {
    auto* a = new JsonArena;
    a->mNextBlock = std::clamp<size_t>(firstBlock, 256, kMaxBlock);
    return a;
}

void* JsonArena::allocSlow(size_t bytes) {
    const bool own = bytes > kMaxBlock / 4;
    const size_t size = own ? bytes : std::max(mNextBlock, bytes);
    auto* block = static_cast<Block*>(jsonHeapAlloc(sizeof(Block) + size));
    block->next = mBlocks;
    mBlocks = block;
    char* p = reinterpret_cast<char*>(block + 1);
    if (own) return p;
    mNextBlock = std::min(mNextBlock * 2, kMaxBlock);
    mCur = p + bytes;
    mEnd = p + size;
    return p;
}

void JsonArena::destroy() {
    for (Block* b = mBlocks; b;) {
        Block* next = b->next;
        free(b);
        b = next;
    }
    delete this;
}

// [SECTION] Release

void JsonStorage::destroy(Json::Type type, JsonData* d, JsonReclaim& reclaim) {
    switch (type) {
    case Json::TYPE_String: break;
    case Json::TYPE_Array: {
        auto* a = static_cast<JsonArrayData*>(d);
        for (size_t i = 0; i < a->size; ++i) drop(a->items[i], reclaim);
        if (a->items != a->inlineItems()) free(a->items);
        break;
    }
    case Json::TYPE_Object: {
        auto* o = static_cast<JsonObjectData*>(d);
        for (size_t i = 0; i < o->size; ++i) {
            drop(o->members[i].key, reclaim);
            drop(o->members[i].value, reclaim);
        }
        free(o->index);
        if (o->members != o->inlineMembers()) free(o->members);
        break;
    }
    default: die("unexpected type for Json data");
    }
    if (d->arena) reclaim.add(d->arena);
    else free(d);
}

// [SECTION] Objects

ptrdiff_t JsonStorage::find(const JsonObjectData* o, StringRange key) {
    const JsonMember* m = o->members;
    if (o->index) {
        const uint32_t h = hashText(key.begin, key.size());
        for (size_t i = h & o->indexMask; o->index[i].member; i = (i + 1) & o->indexMask) {
            const JsonIndexSlot s = o->index[i];
            if (s.hash == h && keyIs(m[s.member - 1].key, key)) return ptrdiff_t(s.member - 1);
        }
        return -1;
    }
    if (key.size() <= Json::kShortString) {
        // Short keys are held in their values: one comparison of the value images each.
        const Image want = shortImage(key.begin, key.size());
        for (size_t i = 0; i < o->size; ++i)
            if (image(m[i].key) == want) return ptrdiff_t(i);
        return -1;
    }
    for (size_t i = 0; i < o->size; ++i)
        if (!m[i].key.isShortString() && keyIs(m[i].key, key)) return ptrdiff_t(i);
    return -1;
}

void JsonStorage::remove(JsonObjectData* o, size_t m) {
    const size_t last = o->size - 1;
    if (o->index) {
        eraseSlot(o, slotOf(o, m));
        if (m != last) o->index[slotOf(o, last)].member = uint32_t(m + 1);
    }
    Json key, value;
    relocate(&key, &o->members[m].key, 1);
    relocate(&value, &o->members[m].value, 1);
    if (m != last) relocate(&o->members[m], &o->members[last], 1);
    o->size = last;
    // key and value are dropped here, once the object is whole again.
}

void JsonStorage::append(JsonObjectData* o, Json&& key, Json&& value) {
    if (o->size == o->capacity) reserve(o, std::max<size_t>(4, o->capacity * 2));
    if (o->size >= kLinearMembers && 2 * (o->size + 1) > o->indexMask + 1) buildIndex(o);
    JsonMember& m = o->members[o->size];
    relocate(&m.key, &key, 1);
    relocate(&m.value, &value, 1);
    forget(key);
    forget(value);
    ++o->size;
    if (o->index) {
        const uint32_t h = hashKey(m.key);
        size_t i = h & o->indexMask;
        while (o->index[i].member) i = (i + 1) & o->indexMask;
        o->index[i] = {h, uint32_t(o->size)};
    }
}

void JsonStorage::put(JsonObjectData* o, Json& key, Json& value, JsonReclaim& reclaim) {
    const ptrdiff_t at = find(o, text(key));
    if (at < 0) {
        if (!value.isNull()) append(o, std::move(key), std::move(value));
        return;
    }
    if (value.isNull()) {
        remove(o, size_t(at));
        return;
    }
    Json& target = o->members[at].value;
    drop(target, reclaim);
    relocate(&target, &value, 1);
    forget(value);
}

void JsonStorage::reserve(JsonObjectData* o, size_t n) { grow(o->members, o->size, o->capacity, o->inlineMembers(), n); }

// [SECTION] Arrays

void JsonStorage::reserve(JsonArrayData* a, size_t n) { grow(a->items, a->size, a->capacity, a->inlineItems(), n); }

} // namespace qo
