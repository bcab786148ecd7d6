// The value storage under qo::Json: documents read from text keep their data in one store,
// short strings live in the value, objects are flat member lists with an index past a few
// members. These cases go where that storage has its edges; the sanitizer builds check that
// nothing is used after it is freed, freed twice or leaked.
#include "qo/json.h"
#include "qo/strutil.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using qo::Json;

namespace {

// Read through the text's own range, as manifests and service replies are: the reader then
// takes strings straight from the text.
Json parse(qo::StringRange text) {
    qo::StringRangeStream in(text);
    return Json::readFrom(in);
}

// The compact text as callers get it (asString), strings quoted as the writer quotes them.
std::string compact(const Json& j) {
    if (!j.isString()) return j.asString("null");
    std::ostringstream out;
    out << qo::JsonQuote(j.asString());
    return out.str();
}

// The members as the iterator gives them, each key once.
std::map<std::string, std::string> members(const Json& o) {
    std::map<std::string, std::string> m;
    for (auto it = o.object_begin(); it != o.object_end(); ++it)
        EXPECT_TRUE(m.emplace(it->first, it->second.asString()).second) << "key twice: " << it->first;
    return m;
}

// Texts around the length a value holds itself, made directly and read from text, as values
// and as keys.
TEST(JsonStorage, StringsAroundTheShortLength) {
    const size_t n = Json::kShortString;
    std::vector<std::string> texts;
    std::vector<size_t> lengths = {40, 300};
    for (size_t len = 0; len <= n + 2; ++len) lengths.push_back(len);  // every length a value holds, and past it
    for (size_t len : lengths) {
        std::string t;
        for (size_t i = 0; i < len; ++i) t += char('a' + i % 26);
        texts.push_back(t);
    }
    texts.push_back(std::string(n, 'x') + "\xc3\xa9");     // a two-byte character across the length
    texts.push_back(std::string(n - 1, 'x') + "\xc3\xa9");  // exactly the length
    texts.push_back(std::string("a\0b", 3));                // a NUL inside

    Json doc = Json::makeObject();
    for (const std::string& t : texts) {
        SCOPED_TRACE(testing::PrintToString(t));
        const Json made = Json::makeString(t);
        EXPECT_EQ(made.asString(), t);
        EXPECT_EQ(made.asBoolean(), !t.empty());
        const Json read = parse(compact(made));
        EXPECT_EQ(read.asString(), t);
        EXPECT_TRUE(read == made);
        // Escapes send the reader the long way round; the result is the same.
        const Json escaped = parse("\"\\u0041" + compact(made).substr(1));
        EXPECT_EQ(escaped.asString(), "A" + t);
        doc.set(t, made);
    }
    // Prefixes of one another stay distinct, as values and as keys.
    for (size_t i = 0; i < texts.size(); ++i)
        for (size_t j = 0; j < texts.size(); ++j)
            EXPECT_EQ(Json::makeString(texts[i]) == Json::makeString(texts[j]), i == j) << i << " " << j;
    const Json back = parse(compact(doc));
    EXPECT_EQ(back.numKeys(), texts.size());
    for (const std::string& t : texts) {
        EXPECT_TRUE(back.hasKey(t)) << t;
        EXPECT_EQ(back.get(t).asString(), t);
        EXPECT_EQ(doc.get(t).asString(), t);
    }
    EXPECT_EQ(members(back), members(doc));
    EXPECT_FALSE(back.hasKey(std::string(n + 1, 'a')));
    EXPECT_FALSE(back.hasKey(texts[0].substr(0, 39)));  // a prefix of a key
    EXPECT_FALSE(back.hasKey("abcdefghijX"));
}

// Objects as a model map sees them, through random set, replace and remove on a read object and
// on a made one, growing past the size at which members are indexed and shrinking back.
TEST(JsonStorage, MembersSetReplacedAndRemovedMatchAMap) {
    std::mt19937 rng(11);
    for (bool fromText : {false, true}) {
        SCOPED_TRACE(fromText ? "read object" : "made object");
        std::map<std::string, int> model;
        Json o = Json::makeObject();
        if (fromText) {
            std::string text = "{";
            for (int i = 0; i < 10; ++i) {
                const std::string key = "k" + std::to_string(i * 7) + (i % 2 ? "-with-a-long-key" : "");
                text += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
                model[key] = i;
            }
            o = parse(text + "}");
        }
        for (int step = 0; step < 4000; ++step) {
            // Few keys at first, up to 200 later, and a stretch at the end that removes more
            // than it adds.
            const int range = step < 1000 ? 30 : 200;
            const int k = int(rng() % range);
            const std::string key = "k" + std::to_string(k) + (k % 2 ? "-with-a-long-key" : "");
            const bool remove = step > 3000 ? rng() % 4 != 0 : rng() % 3 == 0;
            if (remove) {
                o.set(key, Json());
                model.erase(key);
            } else {
                o.set(key, Json::makeNumber(step));
                model[key] = step;
            }
            if (step % 97 == 0 || step == 3999) {
                ASSERT_EQ(o.numKeys(), model.size()) << step;
                std::map<std::string, std::string> expected;
                for (const auto& [mk, v] : model) expected[mk] = std::to_string(v);
                ASSERT_EQ(members(o), expected) << step;
                for (int probe = 0; probe < range; ++probe) {
                    const std::string pk = "k" + std::to_string(probe) + (probe % 2 ? "-with-a-long-key" : "");
                    auto it = model.find(pk);
                    ASSERT_EQ(o.hasKey(pk), it != model.end()) << pk;
                    ASSERT_EQ(o.get(pk, Json::makeNumber(-1)).asNumber(), it != model.end() ? it->second : -1) << pk;
                }
            }
        }
        // The written text reads back as the same members.
        EXPECT_EQ(members(parse(compact(o))), members(o));
    }
}

// Read objects apply their members in order as set() does, small and large: a later duplicate
// replaces the value, a null removes the member.
TEST(JsonStorage, ReadObjectsResolveDuplicatesAndNulls) {
    for (int count : {3, 16, 17, 40, 500}) {
        SCOPED_TRACE(count);
        std::string text = "{";
        std::map<std::string, std::string> expected;
        for (int i = 0; i < count; ++i) {
            const std::string key = "key" + std::to_string(i % (count / 2 + 1));
            std::string value = i % 5 == 4 ? "null" : "\"v" + std::to_string(i) + std::string(size_t(i % 20), '.') + "\"";
            text += (i ? ",\"" : "\"") + key + "\":" + value;
            if (value == "null") expected.erase(key);
            else expected[key] = parse(value).asString();
        }
        const Json o = parse(text + "}");
        EXPECT_EQ(o.numKeys(), expected.size());
        EXPECT_EQ(members(o), expected);
        for (const auto& [k, v] : expected) EXPECT_EQ(o.get(k).asString(), v) << k;
    }
}

// Values taken from a document stay valid, and keep working as shared data, after every other
// reference to the document is gone.
TEST(JsonStorage, SubValuesOutliveTheirDocument) {
    Json name, shortName, list, inner, number;
    {
        Json doc = parse(
            "{\"entries\":[{\"filename\":\"data/textures/terrain/rock_0001.dds\",\"size\":\"4096\"},"
            "{\"filename\":\"bin/game\",\"executable\":true}],\"inner\":{\"deep\":[[[\"a long string at the bottom\"]]]},"
            "\"n\":12}");
        name = doc.get("entries").get(0).get("filename");
        shortName = doc.get("entries").get(1).get("filename");
        list = doc.get("entries");
        inner = doc.get("inner").get("deep").get(0);
        number = doc.get("n");
    }
    EXPECT_EQ(name.asString(), "data/textures/terrain/rock_0001.dds");
    EXPECT_EQ(shortName.asString(), "bin/game");
    EXPECT_EQ(number.asNumber(), 12);
    EXPECT_EQ(compact(inner), "[[\"a long string at the bottom\"]]");
    ASSERT_EQ(list.arrayLength(), 2u);
    // Growing a read array moves its elements to storage of its own; they stay shared with
    // the values taken earlier.
    Json first = list.get(0);
    for (int i = 0; i < 100; ++i) list.push_back(Json::makeString("added entry number " + std::to_string(i)));
    list.set(150, Json::makeBoolean(true));
    EXPECT_EQ(list.arrayLength(), 151u);
    EXPECT_THROW(list.set(-1, Json()), std::bad_alloc);  // no memory holds that many; nothing changes
    EXPECT_EQ(list.arrayLength(), 151u);
    first.set("size", Json::makeString("8192"));
    EXPECT_EQ(list.get(0).get("size").asString(), "8192");
    EXPECT_EQ(list.get(101).asString(), "added entry number 99");
    // The last references go in an order unlike the one they were taken in.
    list = Json();
    EXPECT_EQ(first.get("filename").asString(), "data/textures/terrain/rock_0001.dds");
    first = Json();
    name = Json();
    EXPECT_EQ(compact(inner.get(0)), "[\"a long string at the bottom\"]");
}

// Copies share their data: a change through one shows through all. Values of separate
// documents, and of a document and a made value, are independent until one is stored into the
// other, and then each side's lifetime is its own.
TEST(JsonStorage, CopiesShareAndDocumentsStayIndependent) {
    const std::string text = "{\"a\":[1,2,3],\"b\":{\"name\":\"a name longer than a value holds\"}}";
    Json one = parse(text), two = parse(text);
    Json alias = one;
    alias.get("a").push_back(Json::makeNumber(4));
    alias.set("c", Json::makeString("added"));
    EXPECT_EQ(one.get("a").arrayLength(), 4u);
    EXPECT_EQ(one.get("c").asString(), "added");
    EXPECT_EQ(two.get("a").arrayLength(), 3u);
    EXPECT_FALSE(two.hasKey("c"));

    // A value of one document stored in another and in a made object; each owner then goes.
    Json made = Json::makeObject();
    made.set("fromOne", one.get("b"));
    two.set("fromOne", one.get("b"));
    one.get("b").set("changed", Json::makeBoolean(true));
    EXPECT_TRUE(made.get("fromOne").get("changed").asBoolean());
    EXPECT_TRUE(two.get("fromOne").get("changed").asBoolean());
    one = Json();
    alias = Json();
    EXPECT_EQ(two.get("fromOne").get("name").asString(), "a name longer than a value holds");
    two = Json();
    EXPECT_EQ(made.get("fromOne").get("name").asString(), "a name longer than a value holds");

    // A made value stored into a read document outlives the document.
    Json list = Json::makeArray();
    Json doc = parse("{\"x\":[]}");
    doc.set("list", list);
    doc.get("x").push_back(list);
    doc = Json();
    list.push_back(Json::makeString("still here"));
    EXPECT_EQ(list.get(0).asString(), "still here");
}

// Nesting to the reader's limit, in arrays and objects, long and short strings at the bottom:
// read, written back, and released from the top and from the bottom.
TEST(JsonStorage, DeepNesting) {
    std::string text;
    for (int i = 0; i < Json::kMaxDepth; ++i) text += i % 2 ? "{\"level with a long key\":" : "[\"s\",";
    text += "\"the string at the very bottom of it\"";
    for (int i = Json::kMaxDepth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
    Json doc = parse(text);
    EXPECT_EQ(compact(doc), text);
    Json bottom = doc;
    for (int i = 0; i < Json::kMaxDepth; ++i) bottom = i % 2 ? bottom.get("level with a long key") : bottom.get(1);
    EXPECT_EQ(bottom.asString(), "the string at the very bottom of it");
    Json middle = doc;
    for (int i = 0; i < Json::kMaxDepth / 2; ++i) middle = i % 2 ? middle.get("level with a long key") : middle.get(1);
    doc = Json();
    EXPECT_EQ(bottom.asString(), "the string at the very bottom of it");
    middle = Json();
    EXPECT_EQ(bottom.asString(), "the string at the very bottom of it");
}

// A document far larger than one block of the store: every value where it should be, and a
// document that fails at its end leaves nothing behind.
TEST(JsonStorage, LargeDocuments) {
    std::string text = "[";
    const int count = 100000;
    for (int i = 0; i < count; ++i) {
        text += i ? ",{" : "{";
        text += "\"checksum\":\"" + std::string(40, char('a' + i % 6)) + "\",\"name\":\"file" + std::to_string(i) +
                "\",\"size\":\"" + std::to_string(i * 31) + "\"}";
    }
    Json doc = parse(text + "]");
    ASSERT_EQ(doc.arrayLength(), size_t(count));
    for (int i = 0; i < count; i += 4999) {
        const Json e = doc.get(size_t(i));
        EXPECT_EQ(e.get("checksum").asString(), std::string(40, char('a' + i % 6)));
        EXPECT_EQ(e.get("name").asString(), "file" + std::to_string(i));
        EXPECT_EQ(e.get("size").asString(), std::to_string(i * 31));
    }
    EXPECT_EQ(compact(doc).size(), text.size() + 1);
    for (const char* tail : {",", ",{\"a\":", ",[1,2", ",\"unterminated"}) {
        try {
            parse(text + tail);
            ADD_FAILURE() << "no error for " << tail;
        } catch (const std::runtime_error&) {
        }
    }
}

// Copies of a read document's values are made and dropped on several threads while the
// document itself goes; its store is freed once, by whichever thread lets go last.
TEST(JsonStorage, ReadValuesOnSeveralThreads) {
    std::string text = "[";
    for (int i = 0; i < 200; ++i) text += (i ? ",\"" : "\"") + std::string("string number ") + std::to_string(i) + "\"";
    for (int round = 0; round < 20; ++round) {
        Json doc = parse(text + "]");
        std::vector<std::thread> threads;
        std::vector<int> wrong(4, 0);
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([list = doc, t, &wrong] {
                for (int i = 0; i < 500; ++i) {
                    Json s = list.get(size_t((i * 7 + t) % 200));
                    if (s.asString() != "string number " + std::to_string((i * 7 + t) % 200)) ++wrong[size_t(t)];
                }
            });
        doc = Json();
        for (auto& th : threads) th.join();
        for (int w : wrong) EXPECT_EQ(w, 0);
    }
}

} // namespace
