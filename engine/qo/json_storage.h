// The shared data behind qo::Json values and the block store that a document read from text keeps
// it in. Private to json.cpp and json_storage.cpp.
//
// Every string, array and object datum counts the values that refer to it, as a value's copies
// expect. A datum made by the reader lives in its document's store (JsonArena), which counts its
// live data and frees its blocks when the last one goes; a datum made by the make* functions, and
// storage that grows after reading, are heap blocks of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qo/json.h"

namespace qo {

class JsonArena;

struct JsonData {
    std::atomic<int64_t> refs{1};
    JsonArena* arena = nullptr;  // null: a heap block of its own
};

// A string longer than Json::kShortString; its bytes follow it.
struct JsonStringData : JsonData {
    size_t size = 0;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};

struct JsonMember {
    Json key;  // always a string
    Json value;
};

// Storage right after the datum came with it (from the store, or from the same heap block);
// storage anywhere else is a heap block of its own.
struct JsonArrayData : JsonData {
    Json* items = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    Json* inlineItems() { return reinterpret_cast<Json*>(this + 1); }
};

// An object's members are a flat list. Past kLinearMembers a hash index finds them: slots of the
// key's hash and the member's position + 1 (0: empty), open addressing, at most half full.
struct JsonIndexSlot {
    uint32_t hash;
    uint32_t member;
};

struct JsonObjectData : JsonData {
    JsonMember* members = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    JsonIndexSlot* index = nullptr;
    size_t indexMask = 0;
    JsonMember* inlineMembers() { return reinterpret_cast<JsonMember*>(this + 1); }
};

inline constexpr size_t kLinearMembers = 16;

// Blocks handed out by bumping a pointer, by one thread while a document is read. The count of
// live data is shared: data die on any thread.
class JsonArena {
public:
    // firstBlock: the expected need, so that a small document takes one small block.
    static JsonArena* create(size_t firstBlock);

    void* alloc(size_t bytes) {
        bytes = (bytes + 7) & ~size_t(7);
        if (size_t(mEnd - mCur) >= bytes) {
            void* p = mCur;
            mCur += bytes;
            return p;
        }
        return allocSlow(bytes);
    }

    void addLive(size_t n) { mLive.fetch_add(n, std::memory_order_relaxed); }
    // n of the store's data are gone; the last frees the store.
    void release(size_t n) {
        if (mLive.fetch_sub(n, std::memory_order_acq_rel) == n) destroy();
    }

private:
    struct Block {
        Block* next;
    };

    JsonArena() = default;
    void* allocSlow(size_t bytes);
    void destroy();

    std::atomic<size_t> mLive{0};
    Block* mBlocks = nullptr;
    char* mCur = nullptr;
    char* mEnd = nullptr;
    size_t mNextBlock = 0;
};

// Counts the store data that one release walk frees and gives them back in one step per store.
// A datum is counted only after its contents have been walked, so that its store outlives the walk.
class JsonReclaim {
public:
    JsonReclaim() = default;
    JsonReclaim(const JsonReclaim&) = delete;
    JsonReclaim& operator=(const JsonReclaim&) = delete;
    ~JsonReclaim() { flush(); }

    void add(JsonArena* arena) {
        if (arena != mArena) {
            flush();
            mArena = arena;
        }
        ++mCount;
    }
    void flush() {
        if (mArena) mArena->release(mCount);
        mArena = nullptr;
        mCount = 0;
    }

private:
    JsonArena* mArena = nullptr;
    size_t mCount = 0;
};

void* jsonHeapAlloc(size_t bytes);

// What json.cpp and the reader do to values below their interface.
struct JsonStorage {
    static JsonData* data(const Json& j) { return j.mData; }
    static bool hasData(const Json& j) { return j.hasData(); }
    static StringRange text(const Json& j) { return j.stringRange(); }

    // A value of the given type taking over a datum whose count already includes it.
    static Json adopt(Json::Type type, JsonData* d) {
        Json j;
        j.mType = type;
        j.mData = d;
        return j;
    }
    // A value's bytes as two words: a short string's whole image, for comparing keys.
    struct Image {
        uint64_t head, tail;
        friend bool operator==(Image a, Image b) { return a.head == b.head && a.tail == b.tail; }
    };
    static Image image(const Json& j) {
        Image m;
        memcpy(&m, static_cast<const void*>(&j), sizeof m);
        return m;
    }
    static void setImage(Json& j, Image m) { memcpy(static_cast<void*>(&j), &m, sizeof m); }

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The image is built in registers: the tag and length, then the bytes, the unused ones zero.
    static uint64_t lowBytes(uint64_t w, size_t n) { return n >= 8 ? w : w & ((uint64_t(1) << (8 * n)) - 1); }
    static Image shortImage(uint64_t first8, uint64_t from3, size_t n) {
        const uint64_t tag = uint64_t(Json::TYPE_String) | uint64_t(n + 1) << 32;
        return {tag | lowBytes(first8, n < 3 ? n : 3) << 40, n > 3 ? lowBytes(from3, n - 3) : 0};
    }
    // Reads only the n bytes: two loads that overlap, whatever n is.
    static Image shortImage(const char* p, size_t n) {
        uint64_t first8, from3;
        if (n >= 8) {
            uint64_t last8;
            memcpy(&first8, p, 8);
            memcpy(&last8, p + n - 8, 8);
            from3 = last8 >> (8 * (11 - n));
        } else if (n >= 4) {
            uint32_t first4, last4;
            memcpy(&first4, p, 4);
            memcpy(&last4, p + n - 4, 4);
            first8 = first4 | uint64_t(last4) << (8 * (n - 4));
            from3 = first8 >> 24;
        } else {
            first8 = 0;
            for (size_t i = 0; i < n; ++i) first8 |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
            from3 = 0;
        }
        return shortImage(first8, from3, n);
    }
    static void setShortString(Json& j, const char* p, size_t n) { setImage(j, shortImage(p, n)); }
    // As setShortString, for text with kShortString bytes readable at p whatever n is.
    static void setShortStringFrom(Json& j, const char* p, size_t n) {
        uint64_t first8, from3;
        memcpy(&first8, p, 8);
        memcpy(&from3, p + 3, 8);
        setImage(j, shortImage(first8, from3, n));
    }
#else
    static void setShortString(Json& j, const char* p, size_t n) {
        char image[Json::kShortString] = {};
        for (size_t i = 0; i < n; ++i) image[i] = p[i];
        j.mType = Json::TYPE_String;
        j.mShort = uint8_t(n + 1);
        memcpy(j.mHead, image, sizeof j.mHead);
        memcpy(&j.mBits, image + sizeof j.mHead, sizeof j.mBits);
    }
    static void setShortStringFrom(Json& j, const char* p, size_t n) { setShortString(j, p, n); }
    static Image shortImage(const char* p, size_t n) {
        Json j;
        setShortString(j, p, n);
        return image(j);
    }
#endif
    // The text as a string value: short ones in the value, longer ones in the store when one is
    // given, else in a heap block. The text must already be checked.
    static Json makeString(StringRange text, JsonArena* arena) {
        Json j;
        const size_t n = text.size();
        if (n <= Json::kShortString) {
            setShortString(j, text.begin, n);
            return j;
        }
        void* p = arena ? arena->alloc(sizeof(JsonStringData) + n) : jsonHeapAlloc(sizeof(JsonStringData) + n);
        auto* s = new (p) JsonStringData;
        s->arena = arena;
        s->size = n;
        memcpy(s->bytes(), text.begin, n);
        return adopt(Json::TYPE_String, s);
    }

    // Drops one reference; the last destroys the datum (and what it holds).
    static void drop(Json::Type type, JsonData* d, JsonReclaim& reclaim) {
        // A count of 1 is this reference alone: no other thread can take or drop one.
        if (d->refs.load(std::memory_order_acquire) != 1 && d->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (type != Json::TYPE_String) destroy(type, d, reclaim);
        else if (d->arena) reclaim.add(d->arena);  // a string holds nothing else
        else free(d);
    }
    static void drop(const Json& j, JsonReclaim& reclaim) {
        if (j.hasData()) drop(j.mType, j.mData, reclaim);
    }
    static void destroy(Json::Type type, JsonData* d, JsonReclaim& reclaim);

    // Same key: short keys compare as value images, longer ones by their bytes.
    static bool sameKey(const Json& a, const Json& b) {
        if (a.mShort | b.mShort) return image(a) == image(b);
        const auto* x = static_cast<const JsonStringData*>(a.mData);
        const auto* y = static_cast<const JsonStringData*>(b.mData);
        return x->size == y->size && memcmp(x->bytes(), y->bytes(), x->size) == 0;
    }

    // Values move between lists bitwise: a value holds no pointer into itself.
    static void relocate(Json* to, Json* from, size_t n) {
        if (n) memcpy(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(Json));
    }
    static void relocate(JsonMember* to, JsonMember* from, size_t n) {
        if (n) memcpy(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(JsonMember));
    }
    // Forgets a value whose reference went elsewhere (after relocate).
    static void forget(Json& j) { j.forget(); }

    // [SECTION] Objects
    // The position of the member with this key, or -1.
    static ptrdiff_t find(const JsonObjectData* o, StringRange key);
    // Removes member m; the last member takes its place.
    static void remove(JsonObjectData* o, size_t m);
    // Adds a member whose key is not there yet, taking over both values (value not null).
    static void append(JsonObjectData* o, Json&& key, Json&& value);
    // Applies one set(key, value) as the reader meets it: a null value removes the member, else
    // the value is inserted or replaces the member's. The values taken over are left null.
    static void put(JsonObjectData* o, Json& key, Json& value, JsonReclaim& reclaim);
    // Room for n members in all (heap storage).
    static void reserve(JsonObjectData* o, size_t n);

    // [SECTION] Arrays
    static void reserve(JsonArrayData* a, size_t n);
};

} // namespace qo
