#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/index_records.h"
#include "vault/vault_index.h"

namespace calcvault {
namespace {

using testing::file;
using testing::folder;

bool is_plain_ascii(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------ VaultIndex

TEST(VaultIndex, KeepsInsertionOrderAndFindsById) {
    VaultIndex index;
    index.append(folder("b", "B", ""));
    index.append(folder("a", "A", ""));
    index.append(file("c", "x", "a", "e.enc", "1 B", "/x"));
    EXPECT_EQ(index.ids(), (std::vector<std::string>{"b", "a", "c"}));
    ASSERT_TRUE(index.find("c"));
    EXPECT_EQ(index.find("c")->parent, "a");
    EXPECT_FALSE(index.find("zz"));

    // A repeated id keeps its place and takes the new record.
    index.append(folder("b", "B2", "a"));
    EXPECT_EQ(index.ids(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(index.find("b")->name, "B2");

    EXPECT_TRUE(index.erase("a"));
    EXPECT_FALSE(index.erase("a"));
    EXPECT_FALSE(index.contains("a"));
    index.append(folder("a", "A", ""));  // comes back at the end
    EXPECT_EQ(index.ids(), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(index.size(), 3u);
}

TEST(VaultIndex, CopiesAndMovesKeepLookupOwnEntries) {
    VaultIndex original;
    for (int i = 0; i < 50; ++i) {
        original.append(folder("id" + std::to_string(i), "n" + std::to_string(i), ""));
    }
    VaultIndex copy = original;
    original.erase("id7");
    EXPECT_TRUE(original.set("id8", Field::name, "changed"));
    original.clear();  // the copy must not view the original's ids

    ASSERT_EQ(copy.size(), 50u);
    ASSERT_TRUE(copy.find("id7"));
    EXPECT_EQ(copy.find("id8")->name, "n8");

    VaultIndex moved = std::move(copy);
    ASSERT_TRUE(moved.find("id49"));
    moved.erase("id49");
    EXPECT_EQ(moved.size(), 49u);

    VaultIndex assigned;
    assigned.append(folder("old", "old", ""));
    assigned = moved;
    EXPECT_FALSE(assigned.contains("old"));
    moved.clear();
    ASSERT_TRUE(assigned.find("id0"));
    EXPECT_EQ(assigned.ids().front(), "id0");
}

TEST(VaultIndex, NodeTextOnlyForTextMembers) {
    const auto n = testing::node_of_record(R"({"name": "x", "size": 5, "parent": null})");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->name, "x");
    EXPECT_EQ(n->size, std::nullopt);
    EXPECT_EQ(n->parent, std::nullopt);
    EXPECT_EQ(n->type, std::nullopt);
    EXPECT_EQ(n->kind(), NodeKind::other);
    const auto text = testing::node_of_record(R"("text")");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, Node{.id = "n"});
}

// ------------------------------------------------------------ text form

TEST(IndexText, EmptyIndex) {
    const std::string text = index_to_text(VaultIndex());
    EXPECT_EQ(text, "{\"nodes\": {}}");
    EXPECT_EQ(text.size(), 13u);
}

TEST(IndexText, ExactTextWithEscapes) {
    VaultIndex index;
    index.append(folder("f1", "\xD7\x90\xD7\x91\xD7\x92", ""));  // Hebrew alef bet gimel
    index.append(file("x2", "a\"b\\c\b\f\n\r\t\x01\x1f\x7f /e\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.txt", "f1",
                      "e.enc", "1.5 KB", "C:\\Users\\u\\x.txt"));
    const std::string expected =
        R"({"nodes": {"f1": {"type": "folder", "name": "\u05d0\u05d1\u05d2", "parent": ""}, )"
        R"("x2": {"type": "file", "name": "a\"b\\c\b\f\n\r\t\u0001\u001f\u007f /e\u00e9\u20ac\ud83d\ude00.txt", )"
        R"("parent": "f1", "enc_file": "e.enc", "size": "1.5 KB", "original_path": "C:\\Users\\u\\x.txt"}}})";
    const std::string text = index_to_text(index);
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(is_plain_ascii(text));

    const VaultIndex back = index_from_text(text);
    EXPECT_EQ(back.ids(), index.ids());
    EXPECT_EQ(*back.find("f1"), *index.find("f1"));
    EXPECT_EQ(*back.find("x2"), *index.find("x2"));
}

TEST(IndexText, OtherValuesInsideRecords) {
    // The program writes only text, but a record read from a file is written
    // back as it was read.
    const char* in =
        R"({"nodes": {"n": {"a": [1, -2, 18446744073709551615, -9223372036854775808, true, false, null], )"
        R"("o": {"k": [], "m": {}}, "f": [0.1, 1.5, -0.0, 0.0, 1E15, 1e16, 1e-4, 0.00001, 123456789.125, )"
        R"(1.5e300, 5e-324, 1.7976931348623157e308, 2.5E-7, 1.0]}}})";
    const char* out =
        R"({"nodes": {"n": {"a": [1, -2, 18446744073709551615, -9223372036854775808, true, false, null], )"
        R"("o": {"k": [], "m": {}}, "f": [0.1, 1.5, -0.0, 0.0, 1000000000000000.0, 1e+16, 0.0001, 1e-05, )"
        R"(123456789.125, 1.5e+300, 5e-324, 1.7976931348623157e+308, 2.5e-07, 1.0]}}})";
    EXPECT_EQ(index_to_text(index_from_text(in)), out);
}

TEST(IndexText, ReadsAnyJsonAndWritesTheExactForm) {
    const std::string in =
        "\xEF\xBB\xBF { \"nodes\" :{\n\t\"a\":{\"name\":\"\xD7\x90\\u05D1\\/\\ud83d\\ude00\"} } , \"extra\": "
        "[{\"x\": 1}] }";
    EXPECT_EQ(index_to_text(index_from_text(in)),
              R"({"nodes": {"a": {"name": "\u05d0\u05d1/\ud83d\ude00"}}})");
}

TEST(IndexText, RoundTripKeepsOrderAndMissingMembers) {
    VaultIndex index;
    index.append(folder("A", "A", ""));
    index.append(file("x", "x", "", "1.enc", "0 B", "/x"));
    index.append(folder("B", "B", ""));
    Node no_parent{.id = "C", .type = "folder", .name = "orphan"};
    index.append(no_parent);

    // A move changes "parent" in place: neither the node nor the member moves.
    EXPECT_TRUE(index.set("x", Field::parent, "B"));

    const std::string text = index_to_text(index);
    EXPECT_EQ(text,
              R"({"nodes": {"A": {"type": "folder", "name": "A", "parent": ""}, )"
              R"("x": {"type": "file", "name": "x", "parent": "B", "enc_file": "1.enc", "size": "0 B", )"
              R"("original_path": "/x"}, "B": {"type": "folder", "name": "B", "parent": ""}, )"
              R"("C": {"type": "folder", "name": "orphan"}}})");
    const VaultIndex back = index_from_text(text);
    EXPECT_EQ(back.ids(), (std::vector<std::string>{"A", "x", "B", "C"}));
    EXPECT_FALSE(back.find("C")->parent);
    EXPECT_EQ(index_to_text(back), text);
}

TEST(IndexText, RepeatedKeysTakeTheLaterValueInTheFirstPlace) {
    const VaultIndex index =
        index_from_text(R"({"nodes": {"a": {"n": 1, "m": 2, "n": 3}, "b": {}, "a": {"n": 4, "k": 5}}})");
    EXPECT_EQ(index_to_text(index), R"({"nodes": {"a": {"n": 4, "k": 5}, "b": {}}})");
    EXPECT_EQ(index_to_text(index_from_text(R"({"nodes": {"a": {"n": 1, "m": 2, "n": 3}}})")),
              R"({"nodes": {"a": {"n": 3, "m": 2}}})");
}

TEST(IndexText, BytesNotInUtf8AreWrittenAsLowSurrogatesAndReadBack) {
    VaultIndex index;
    // A lone continuation byte, a truncated sequence, an overlong '/', the
    // bytes of an encoded surrogate, Latin-1 text: each byte that is not part
    // of a character becomes \udcXX, the encoded surrogate's three too (one
    // escape for them would read back as other bytes).
    const std::string name = "x\x80y\xE2\x82z\xC0\xAF\xED\xA0\x80 caf\xE9 \xFF";
    index.append(folder("a\xFF", name, "/home/\xE9t\xE9"));
    const std::string text = index_to_text(index);
    EXPECT_EQ(text, R"({"nodes": {"a\udcff": {"type": "folder", "name": )"
                    R"("x\udc80y\udce2\udc82z\udcc0\udcaf\udced\udca0\udc80 caf\udce9 \udcff", )"
                    R"("parent": "/home/\udce9t\udce9"}}})");
    const VaultIndex back = index_from_text(text);
    ASSERT_EQ(back.ids(), std::vector<std::string>{"a\xFF"});
    EXPECT_EQ(back.find("a\xFF")->name, name);
    EXPECT_EQ(back.find("a\xFF")->parent, "/home/\xE9t\xE9");
    EXPECT_EQ(index_to_text(back), text);
}

TEST(IndexText, AnyBytesComeBackExactlyAndTheirTextIsStable) {
    // Random names over the bytes where UTF-8, encoded surrogates and byte
    // escapes meet (a high surrogate must never be written just before a low
    // one, or the two would read back as one character).
    const std::string alphabet = "a\x80\x9F\xA0\xB0\xB2\xBF\xC3\xA9\xED\xEF\xF0\x9F\x98\xF4\xFF";
    std::uint32_t seed = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string name;
        seed = seed * 1103515245u + 12345u;
        const std::size_t length = 1 + (seed >> 16) % 10;
        for (std::size_t k = 0; k < length; ++k) {
            seed = seed * 1103515245u + 12345u;
            name.push_back(alphabet[(seed >> 16) % alphabet.size()]);
        }
        VaultIndex index;
        index.append(folder("n", name, ""));
        const std::string text = index_to_text(index);
        ASSERT_TRUE(is_plain_ascii(text)) << text;
        const VaultIndex back = index_from_text(text);
        ASSERT_EQ(back.find("n")->name, name) << text;
        ASSERT_EQ(index_to_text(back), text);
    }
}

TEST(IndexText, LoneSurrogateEscapesReadAsBytesThatAreWrittenOneEscapeEach) {
    const std::string text =
        R"({"nodes": {"\udc80id": {"name": "\udcff\udc80-\ud800-\udc00-\udbff\ud800-\udfff-\ud83d\ude00\udc80", )"
        R"("parent": "\udc7f\ud800x", "k\udcfe": ["\udbff"]}}})";
    const VaultIndex index = index_from_text(text);
    ASSERT_EQ(index.ids(), std::vector<std::string>{"\x80id"});
    const Node n = *index.find("\x80id");
    EXPECT_EQ(
        n.name,
        "\xFF\x80-\xED\xA0\x80-\xED\xB0\x80-\xED\xAF\xBF\xED\xA0\x80-\xED\xBF\xBF-\xF0\x9F\x98\x80\x80");
    EXPECT_EQ(n.parent, "\xED\xB1\xBF\xED\xA0\x80x");
    // Each byte that is not part of a character is written as its own
    // escape, so the text reads back as the same bytes, and is stable from
    // then on (the bytes may as well have come from the disk).
    const std::string written = index_to_text(index);
    EXPECT_EQ(written,
              R"({"nodes": {"\udc80id": {"name": "\udcff\udc80-\udced\udca0\udc80-\udced\udcb0\udc80-)"
              R"(\udced\udcaf\udcbf\udced\udca0\udc80-\udced\udcbf\udcbf-\ud83d\ude00\udc80", )"
              R"("parent": "\udced\udcb1\udcbf\udced\udca0\udc80x", "k\udcfe": ["\udced\udcaf\udcbf"]}}})");
    const VaultIndex back = index_from_text(written);
    EXPECT_EQ(back.find("\x80id")->name, n.name);
    EXPECT_EQ(back.find("\x80id")->parent, n.parent);
    EXPECT_EQ(index_to_text(back), written);
    // Escapes in capitals and the shorter escapes read the same, and are
    // written in the one form.
    EXPECT_EQ(index_to_text(index_from_text(R"({"nodes": {"a": {"n": "\uDCE9\uD800\/"}}})")),
              R"({"nodes": {"a": {"n": "\udce9\udced\udca0\udc80/"}}})");
}

TEST(IndexText, RecordsWithManyMembersKeepTheLastValueOfARepeatedNameQuickly) {
    // 40,000 members, every name given twice: a scan of the members for each
    // name would take seconds.
    std::string text = R"({"nodes": {"a": {)";
    for (int round = 0; round < 2; ++round)
        for (int k = 0; k < 40000; ++k) {
            if (round + k > 0) text += ", ";
            text += "\"m" + std::to_string(k) + "\": " + std::to_string(round * 100000 + k);
        }
    text += "}}}";
    const auto started = std::chrono::steady_clock::now();
    const VaultIndex index = index_from_text(text);
    const auto took = std::chrono::steady_clock::now() - started;
    const auto a = index.members("a");
    ASSERT_EQ(a.size(), 40000u);
    EXPECT_EQ(a.front(), (std::pair<std::string, std::string>("m0", "100000")))
        << "a repeated name keeps its first place";
    EXPECT_EQ(a.back(), (std::pair<std::string, std::string>("m39999", "139999")));
    EXPECT_LT(took, std::chrono::milliseconds(500));
}

struct BadText {
    const char* label;
    std::string text;
    const char* in_message;
};

TEST(IndexText, ErrorsCarryADescription) {
    const BadText cases[] = {
        {"empty", "", "parse error"},
        {"truncated", R"({"nodes": {"a": {)", "parse error"},
        {"trailing text", R"({"nodes": {}} x)", "parse error"},
        {"bare word", "nodes", "parse error"},
        {"invalid byte", "{\"nodes\": {\"a\": {\"name\": \"\xFF\"}}}", "UTF-8"},
        {"truncated sequence", "{\"nodes\": {\"a\": {\"name\": \"\xD7\"}}}", "UTF-8"},
        {"overlong", "{\"nodes\": {\"a\": {\"name\": \"\xC0\xAF\"}}}", "UTF-8"},
        {"invalid key", "{\"nodes\": {\"\xE2\x82\": {}}}", "UTF-8"},
        {"bad escape", R"({"nodes": {"a": {"name": "\q"}}})", "parse error"},
        {"short unicode escape", R"({"nodes": {"a": {"name": "\ud80"}}})", "parse error"},
        {"control character", "{\"nodes\": {\"a\": {\"name\": \"\t\"}}}", "control character"},
        {"NUL in a string", std::string("{\"nodes\": {\"a\": {\"name\": \"\0\"}}}", 29), "control character"},
        {"NUL after the text", std::string("{\"nodes\": {}}\0", 14), "parse error"},
        {"number overflow", R"({"nodes": {"a": {"n": 1e400}}})", "overflow"},
        {"bad number", R"({"nodes": {"a": {"n": 01}}})", "parse error"},
        {"missing colon", R"({"nodes": {"a" {}}})", "parse error"},
        {"trailing comma", R"({"nodes": {"a": {},}})", "parse error"},
        {"array", "[1]", "not a JSON object"},
        {"string", "\"x\"", "not a JSON object"},
        {"no nodes", R"({"other": {}})", "nodes"},
        {"nodes array", R"({"nodes": []})", "nodes"},
        {"nodes number", R"({"nodes": 5})", "nodes"},
        {"deep nesting", "{\"nodes\": {\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}}",
         "deeply"},
    };
    for (const auto& c : cases) {
        try {
            index_from_text(c.text);
            ADD_FAILURE() << c.label << ": no error";
        } catch (const IndexError& e) {
            EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos)
                << c.label << ": " << e.what();
        }
    }
}

// A large text in the written form: `count` nodes, each made by `record`.
template <class Record>
std::string large_text(int count, Record record) {
    std::string text = "{\"nodes\": {";
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += record(i);
    }
    return text + "}}";
}

std::string plain_node(int i) {
    return "\"id-" + std::to_string(i) + R"(": {"type": "file", "name": "\u05d0 )" + std::to_string(i) +
           R"(.txt", "parent": "", "enc_file": "0123456789abcdef0123456789abcdef.enc", "size": "1.5 KB", )"
           R"("original_path": "/home/u/Documents/some/deeper/folder/file.txt"})";
}

TEST(IndexText, LargeTextsReadExactly) {
    const std::string plain = large_text(8000, plain_node);
    ASSERT_GT(plain.size(), 1500000u);
    EXPECT_EQ(index_to_text(index_from_text(plain)), plain);
    // "}, \"" inside records: at the end of a string, and after a nested object.
    const std::string traps = large_text(8000, [](int i) {
        return "\"id-" + std::to_string(i) +
               R"(": {"name": "ends in }, ", "meta": {"a": {}, "b": [{}, "x"]}, )" +
               R"("pad": "0123456789012345678901234567890123456789012345678901234567890123456789"})";
    });
    EXPECT_EQ(index_to_text(index_from_text(traps)), traps);
    // An id repeated far apart keeps its first place and takes the last record.
    std::string dup = large_text(8000, plain_node);
    dup.insert(dup.size() - 2, R"(, "id-0": {"moved": true}, "id-7999": {"last": 1})");
    const VaultIndex index = index_from_text(dup);
    EXPECT_EQ(index.size(), 8000u);
    EXPECT_EQ(index.ids().front(), "id-0");
    EXPECT_EQ(index.ids().back(), "id-7999");
    using Members = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(index.members("id-0"), (Members{{"moved", "true"}}));
    EXPECT_EQ(index.members("id-7999"), (Members{{"last", "1"}}));
}

TEST(IndexText, LargeTextErrorsPointAtTheirPlace) {
    std::string bad_utf8 = large_text(8000, plain_node);
    bad_utf8[bad_utf8.size() - 40] = '\xFF';  // inside the last record
    std::string bad_syntax = large_text(8000, plain_node);
    const std::size_t record_end = bad_syntax.find("}, \"", bad_syntax.size() / 2);
    // A record closed twice closes "nodes": the records after it are members
    // of the document, and the document's own end comes one brace early.
    bad_syntax.insert(record_end, "}");
    // A NUL after complete records, more records after it: a reader that
    // took NUL for the end of its input would keep "a" and drop or keep "b".
    const std::string nul_cut = std::string(R"({"nodes": {"a": {"p": ")") + std::string(600000, 'x') +
                                "\"}}" + std::string(1, '\0') + R"(}, "b": {"q": ")" +
                                std::string(500000, 'y') + "\"}}}";
    const struct {
        const std::string* text;
        std::string message;
    } cases[] = {
        {&bad_utf8, "parse error at line 1, column " + std::to_string(bad_utf8.size() - 39) +
                        ": invalid string: ill-formed UTF-8 byte"},
        {&bad_syntax, "parse error at line 1, column " + std::to_string(bad_syntax.size()) +
                          ": syntax error: text after the end of the JSON value"},
        {&nul_cut, "parse error at line 1, column 600027: syntax error: expected ',' or '}'"},
    };
    for (const auto& c : cases) {
        try {
            index_from_text(*c.text);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const IndexError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(IndexText, LargeIndexReadsInLinearTime) {
    // 100,000 nodes: a reader that inserts by linear scan needs about 5e9
    // id comparisons here (over 30 s on a build machine, without
    // sanitizers); a linear one takes well under a second (a few seconds
    // under sanitizers on a busy machine).
    std::string text = "{\"nodes\": {";
    char id[40];
    for (int i = 0; i < 100000; ++i) {
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i * 2654435761u, i);
        if (i > 0) {
            text += ", ";
        }
        text += "\"";
        text += id;
        text += R"(": {"type": "folder", "name": "n", "parent": ""})";
    }
    text += "}}";
    const auto start = std::chrono::steady_clock::now();
    const VaultIndex index = index_from_text(text);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(index.size(), 100000u);
    EXPECT_EQ(index_to_text(index), text);
    EXPECT_LT(elapsed, std::chrono::seconds(15)) << std::chrono::duration<double>(elapsed).count() << " s";
}

}  // namespace
}  // namespace calcvault

namespace calcvault {
namespace {

// ------------------------------------------------------------ records of any shape

struct ShapeCase {
    const char* name;
    std::string record;   // as read
    std::string written;  // as written back ("" when the same)
};

class RecordShapes : public ::testing::TestWithParam<ShapeCase> {};

// Whatever a record holds is written back as it was read (in the written
// form), and the known text members are still read from it.
TEST_P(RecordShapes, AreWrittenBackAsRead) {
    const ShapeCase& c = GetParam();
    const std::string text = R"({"nodes": {"n": )" + c.record + "}}";
    const std::string expected = R"({"nodes": {"n": )" + (c.written.empty() ? c.record : c.written) + "}}";
    const VaultIndex index = index_from_text(text);
    EXPECT_EQ(index_to_text(index), expected);
    EXPECT_EQ(index_to_text(VaultIndex(index)), expected) << "a copy writes the same";
    EXPECT_EQ(index_to_text(index_from_text(expected)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    VaultIndex, RecordShapes,
    ::testing::Values(ShapeCase{"MembersOutOfOrder", R"({"name": "x", "type": "file", "parent": ""})", ""},
                      ShapeCase{"UnknownMembersBetween",
                                R"({"type": "folder", "color": "red", "name": "a", "mtime": 5.5})", ""},
                      ShapeCase{"KnownNameWithANumber", R"({"type": "file", "name": 12, "size": null})", ""},
                      ShapeCase{"KnownNameWithAnObject",
                                R"({"parent": {"b": 1, "a": [true, "\u05d0"]}, "name": "x"})", ""},
                      ShapeCase{"RepeatedTextThenNumber", R"({"type": "file", "name": "a", "name": 3})",
                                R"({"type": "file", "name": 3})"},
                      ShapeCase{"RepeatedNumberThenText", R"({"name": 3, "type": "file", "name": "b"})",
                                R"({"name": "b", "type": "file"})"},
                      ShapeCase{"NotAnObject", R"([1, "two", {"x": null}])", ""},
                      ShapeCase{"AText", R"("only text")", ""}, ShapeCase{"Empty", R"({})", ""},
                      ShapeCase{"SomeKnownMembersOnly", R"({"name": "n", "size": "1 B"})", ""}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(VaultIndex, KnownMembersAreReadFromRecordsOfAnyShape) {
    const VaultIndex index =
        index_from_text(R"({"nodes": {"a": {"name": "x", "extra": [1], "type": "folder", "parent": "p"}, )"
                        R"("b": {"type": "file", "name": 3, "parent": "a"}}})");
    EXPECT_EQ(index.find("a"), (Node{.id = "a", .type = "folder", .name = "x", .parent = "p"}));
    EXPECT_EQ(index.find("b"), (Node{.id = "b", .type = "file", .parent = "a"}));
    EXPECT_TRUE(index.find("a")->is_folder());
    EXPECT_TRUE(index.find("b")->is_file());
}

struct SetCase {
    const char* name;
    std::string record;
    Field field;
    std::string value;
    std::string written;  // "" when the set is refused and nothing changes
};

class SetMember : public ::testing::TestWithParam<SetCase> {};

// A member that is there keeps its place whatever its value was; a missing
// one goes at the end of the record; a record that is not an object takes
// nothing.
TEST_P(SetMember, KeepsThePlaceOfWhatIsThere) {
    const SetCase& c = GetParam();
    VaultIndex index = index_from_text(R"({"nodes": {"n": )" + c.record + R"(, "z": {"type": "file"}}})");
    const bool taken = index.set("n", c.field, c.value);
    EXPECT_EQ(taken, !c.written.empty());
    EXPECT_EQ(index_to_text(index), R"({"nodes": {"n": )" + (c.written.empty() ? c.record : c.written) +
                                        R"(, "z": {"type": "file"}}})");
    if (taken) {
        EXPECT_EQ(index.find("n")->text(c.field), c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    VaultIndex, SetMember,
    ::testing::Values(SetCase{"ChangesInPlace",
                              R"({"type": "file", "name": "a", "parent": "", "size": "1 B"})", Field::parent,
                              "p", R"({"type": "file", "name": "a", "parent": "p", "size": "1 B"})"},
                      SetCase{"MissingLastGoesLast", R"({"type": "folder", "name": "a"})", Field::parent, "p",
                              R"({"type": "folder", "name": "a", "parent": "p"})"},
                      SetCase{"MissingInTheMiddleGoesLast", R"({"type": "file", "name": "a", "size": "1 B"})",
                              Field::parent, "p",
                              R"({"type": "file", "name": "a", "size": "1 B", "parent": "p"})"},
                      SetCase{"NumberReplacedInPlace", R"({"size": 5, "name": "a"})", Field::size, "2.0 KB",
                              R"({"size": "2.0 KB", "name": "a"})"},
                      SetCase{"OddOrderKept", R"({"name": "a", "x": 1, "parent": ""})", Field::parent,
                              "\xD7\x90", R"({"name": "a", "x": 1, "parent": "\u05d0"})"},
                      SetCase{"NotAnObject", R"([1])", Field::parent, "p", ""}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// The children of every parent, as a scan of the whole index finds them.
std::map<std::string, std::vector<std::string>> scanned_children(const VaultIndex& index) {
    std::map<std::string, std::vector<std::string>> out;
    for (const NodeView n : index) out[std::string(n.parent().value_or(""))].emplace_back(n.id());
    return out;
}

std::map<std::string, std::vector<std::string>> table_children(const VaultIndex& index) {
    std::map<std::string, std::vector<std::string>> out;
    std::set<std::string> parents{""};
    for (const NodeView n : index)
        if (n.parent()) parents.insert(std::string(*n.parent()));
    for (const std::string& p : parents) {
        std::vector<std::string> ids;
        index.for_each_child(p, [&](NodeView c) { ids.emplace_back(c.id()); });
        if (!ids.empty()) out[p] = std::move(ids);
    }
    return out;
}

// Appends, moves, renames, removals, repeated ids and the compaction after
// many removals keep the children table equal to a scan, in index order.
TEST(VaultIndex, ChildrenFollowEveryChangeInIndexOrder) {
    VaultIndex index;
    std::vector<std::string> folders{""};
    std::uint32_t seed = 7;
    auto next = [&](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 6000; ++round) {
        const std::string id = "n" + std::to_string(next(3000));
        switch (next(6)) {
            case 0:
            case 1: {
                const std::string parent = folders[next(static_cast<std::uint32_t>(folders.size()))];
                if (next(4) == 0) {
                    index.append(folder(id, "f", parent));
                    folders.push_back(id);
                } else {
                    index.append(file(id, "x", parent, "e.enc", "1 B", "/x"));
                }
                break;
            }
            case 2:
                index.set(id, Field::parent, folders[next(static_cast<std::uint32_t>(folders.size()))]);
                break;
            case 3:
                index.append(Node{.id = id, .type = "file", .name = "no parent"});
                break;
            default:
                index.erase(id);
                break;
        }
        if (round % 500 == 0) {
            ASSERT_EQ(table_children(index), scanned_children(index)) << "round " << round;
        }
    }
    EXPECT_EQ(table_children(index), scanned_children(index));
    // Many removals at once (the table is compacted on the way).
    for (const std::string& id : index.ids())
        if (next(5) != 0) index.erase(id);
    EXPECT_EQ(table_children(index), scanned_children(index));
    EXPECT_EQ(table_children(index_from_text(index_to_text(index))), scanned_children(index));
}

TEST(VaultIndex, ClearAndLoadKeepNothingOfTheOldIndex) {
    VaultIndex index;
    for (int i = 0; i < 3000; ++i) index.append(folder("id" + std::to_string(i), "n", i ? "id0" : ""));
    for (int i = 1; i < 2500; ++i) index.erase("id" + std::to_string(i));
    EXPECT_EQ(index.size(), 501u);
    EXPECT_TRUE(index.contains("id2999"));
    EXPECT_FALSE(index.contains("id5"));
    index.clear();
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(index_to_text(index), "{\"nodes\": {}}");
    int children = 0;
    index.for_each_child("id0", [&](NodeView) { ++children; });
    EXPECT_EQ(children, 0);
    index.append(folder("id0", "again", ""));
    EXPECT_EQ(index.ids(), std::vector<std::string>{"id0"});
}

}  // namespace
}  // namespace calcvault
