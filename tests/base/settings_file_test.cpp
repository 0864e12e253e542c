/*
 * Exercises SettingsFile, an INI-style settings store, through gtest. parse and read turn text or
 * a file into ordered sections with lowercased keys, and raw and entries show the stored text. get
 * and its numeric forms expand percent references when a value is fetched, set and add_section
 * validate before storing, and to_text and write put the file back out. Every failure here is a
 * SettingsError, and error_of turns it into its message so each case can check what the message
 * names and, for values that may be passwords, what it leaves out. Several tests parse to_text
 * output again to check that writing and reading agree.
 */
#include "base/settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace halvik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs action and returns the message of the SettingsError it throws, or the marker "(no error)"
// when it returns normally; any other exception type passes through and fails the test instead of
// passing as a message.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const SettingsError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SettingsFileRead, ClassifiesLines) {
  // Each case parses one text and checks one raw value, and together the cases fix the dialect:
  // the first of = or : splits a key line, keys are trimmed and lowercased while values keep their
  // case and any inner # or ;, and lines indented deeper than their key continue the value, joined
  // by \n, with comment lines inside skipped, inner blank lines kept and trailing blank lines
  // dropped.
  struct Case {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"equals", "[s]\nk = v\n", "s", "k", "v"},
      {"colon", "[s]\nk: v\n", "s", "k", "v"},
      {"first delimiter wins", "[s]\na = b : c\n", "s", "a", "b : c"},
      {"colon before equals", "[s]\na : b = c\n", "s", "a", "b = c"},
      {"key in any case", "[s]\nEmail_Port = 25\n", "s", "email_port", "25"},
      {"value keeps case", "[s]\nk = MiXeD Case \n", "s", "k", "MiXeD Case"},
      {"empty value", "[s]\nk =\n", "s", "k", ""},
      {"blanks around key", "[s]\n  k  =  v  \n", "s", "k", "v"},
      {"hash inside a value", "[s]\nk = a # b ; c\n", "s", "k", "a # b ; c"},
      {"comments also indented", "# c\n; c\n[s]\n   # c\n\t; c\nk = v\n", "s", "k", "v"},
      {"continuation", "[s]\nk = a\n  b\n\tc\n", "s", "k", "a\nb\nc"},
      {"blank lines inside value", "[s]\nk = a\n\n\n  b\n", "s", "k", "a\n\n\nb"},
      {"trailing blank lines dropped", "[s]\nk = a\n  b\n\n   \n[t]\n", "s", "k", "a\nb"},
      {"comment inside value skipped", "[s]\nk = a\n  # x\n\n; y\n  b\n", "s", "k", "a\n\nb"},
      {"continuation looks like header", "[s]\nk = a\n  [t]\n", "s", "k", "a\n[t]"},
      {"continuation of empty first line", "[s]\nk =\n  a\n", "s", "k", "\na"},
      {"deeper than indented key", "[s]\n  k = a\n    b\n", "s", "k", "a\nb"},
      {"next key ends value", "[s]\nk = a\n  b\nj = c\n", "s", "j", "c"},
      {"text after header ignored", "[s] anything ] here\nk = v\n", "s", "k", "v"},
      {"header name exact", "[My Section ]\nk = v\n", "My Section ", "k", "v"},
      {"indented header", "  [s]\nk = v\n", "s", "k", "v"},
      {"crlf", "[s]\r\nk = a\r\n  b\r\n", "s", "k", "a\nb"},
      {"cr", "[s]\rk = a\r  b\r", "s", "k", "a\nb"},
      {"no final line end", "[s]\nk = v", "s", "k", "v"},
      {"byte order mark", "\xEF\xBB\xBF[s]\nk = v\n", "s", "k", "v"},
      {"utf-8 value", "[s]\nk = Gr\xC3\xBC\xC3\x9F\x65\n", "s", "k", "Gr\xC3\xBC\xC3\x9F\x65"},
      {"empty brackets are a key", "[s]\n[]=x\n", "s", "[]", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFile file;
    // ASSERT_NO_THROW ends the whole test at the first case that fails to parse, and SCOPED_TRACE
    // names that case in the report.
    ASSERT_NO_THROW(file = SettingsFile::parse(c.text));
    // raw returns an optional, so comparing with an engaged optional also fails when the key is
    // absent.
    EXPECT_EQ(file.raw(c.section, c.key), std::optional<std::string>(c.value));
  }
}

TEST(SettingsFileRead, KeepsOrderOfSectionsAndKeys) {
  // Sections and keys keep the order in which they first appear; both DEFAULT headers feed one
  // defaults list, d then e, which neither sections() nor has_section reports.
  const auto file =
      SettingsFile::parse("[b]\nz = 1\na = 2\n[DEFAULT]\nd = 0\n[a]\nm = 3\n[DEFAULT]\ne = 1\n");
  EXPECT_EQ(file.sections(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(file.entries("b"), (SettingsFile::Entries{{"z", "1"}, {"a", "2"}}));
  EXPECT_EQ(file.defaults(), (SettingsFile::Entries{{"d", "0"}, {"e", "1"}}));
  EXPECT_FALSE(file.has_section("DEFAULT"));
}

TEST(SettingsFileRead, EmptyTextHasNoSections) {
  // Blank lines and comments alone create no section, so an empty or comment-only text parses
  // without error.
  EXPECT_TRUE(SettingsFile::parse("").sections().empty());
  EXPECT_TRUE(SettingsFile::parse("\n  \n# only a comment\n").sections().empty());
}

TEST(SettingsFileRead, RejectsTheWholeFile) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> mentions;
  } cases[] = {
      {"key before first section", "k = v\n[s]\n", {"line 1", "before the first section"}},
      {"indented line before first section", "  x\n[s]\n", {"line 1", "\"x\""}},
      {"section twice", "[s]\n[t]\n[s]\n", {"line 3", "\"[s]\"", "occurs twice"}},
      {"key twice", "[s]\nk = 1\nK = 2\n", {"line 3", "\"k\" occurs twice in [s]"}},
      {"key twice across DEFAULT headers",
       "[DEFAULT]\na = 1\n[s]\n[DEFAULT]\na = 2\n",
       {"line 5", "occurs twice in [DEFAULT]"}},
      {"no delimiter and empty key, all named",
       "[s]\nbad line\nk = 1\n= x\n",
       {"line 2 \"bad line\"", "neither", "line 4", "empty key"}},
      {"equal indentation is not continuation", "[s]\n k = a\n b\n", {"line 3 \"b\"", "neither"}},
      {"empty header is a key line", "[s]\n[]\n", {"line 2 \"[]\""}},
      {"not utf-8", "[s]\nk = \xFF\xFE\n", {"line 2", "\\xFF", "not UTF-8"}},
      {"surrogate is not utf-8", "[s]\nk = \xED\xA0\x80\n", {"line 2", "not UTF-8"}},
      {"overlong form is not utf-8", "[s]\nk = \xC0\xAF\n", {"line 2", "not UTF-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of([&] { SettingsFile::parse(c.text); });
    for (const auto& m : c.mentions) EXPECT_THAT(error, HasSubstr(m));
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(SettingsFileRead, ErrorsLeaveValuesOfKeyLinesOut) {
  const std::string error =
      error_of([] { SettingsFile::parse("[s]\nemail_pwd = c2VjcmV0\nEMAIL_PWD = c2VjcmV0\n"); });
  EXPECT_THAT(error, HasSubstr("line 3"));
  EXPECT_THAT(error, HasSubstr("email_pwd"));
  EXPECT_THAT(error, Not(HasSubstr("c2VjcmV0")));
}

TEST(SettingsFileRead, ANonUtf8ValueIsLeftOutOfTheErrorToo) {
  // A key saved in another encoding by an editor: the line must not reach the log whole.
  const std::string error =
      error_of([] { SettingsFile::parse("[s]\nkelo_api_key = s3cr\xE9t-k3y\n"); });
  EXPECT_THAT(error, HasSubstr("line 2"));
  EXPECT_THAT(error, HasSubstr("kelo_api_key"));
  EXPECT_THAT(error, HasSubstr("not UTF-8"));
  // Neither part of the value around the invalid byte may appear, so the message cannot quote the
  // line even up to the bad byte.
  EXPECT_THAT(error, Not(HasSubstr("s3cr")));
  EXPECT_THAT(error, Not(HasSubstr("k3y")));
}

TEST(SettingsFileRead, ReadsFilesAndNamesThemInErrors) {
  // read treats a missing path and a directory alike as an empty file, reads CRLF text as parse
  // does, and begins each error with the file's name, without its directory, followed by ": ".
  test::TempDir dir;
  EXPECT_TRUE(SettingsFile::read(dir / "absent.cfg").sections().empty());
  EXPECT_TRUE(SettingsFile::read(dir.path()).sections().empty());
  dir.write("good.cfg", "[s]\r\nk = v\r\n");
  EXPECT_EQ(SettingsFile::read(dir / "good.cfg").raw("s", "k"), "v");
  dir.write("bad.cfg", "[s]\nk = 1\nk = 2\n");
  EXPECT_THAT(error_of([&] { SettingsFile::read(dir / "bad.cfg"); }),
              ::testing::StartsWith("bad.cfg: "));
}

TEST(SettingsFileFetch, ExpandsPercentReferences) {
  // %(name)s is replaced by name's expanded value, looked up with the name lowercased first in the
  // section and then in DEFAULT, and %% becomes one %; for fallback, host comes from DEFAULT,
  // while PORT finds the section's port, which is %(own)s and so gives 22 instead of DEFAULT's 21.
  // A lone %, any other % form, an empty, unknown or self-referring name fails the fetch.
  const auto file = SettingsFile::parse(
      "[DEFAULT]\nhost = example.org\nport = 21\n"
      "[s]\n"
      "plain = no percent\n"
      "escaped = 50%% off %%%%\n"
      "same = %(plain)s!\n"
      "fallback = ftp://%(host)s:%(PORT)s\n"
      "nested = <%(same)s>\n"
      "own = 22\n"
      "port = %(own)s\n"
      "lone = 50%\n"
      "other = %d\n"
      "unclosed = %(plain\n"
      "no_s = %(plain)\n"
      "empty_name = %()s\n"
      "missing = %(nothing)s\n"
      "self = %(self)s\n"
      "multi = a\n  %(plain)s\n");
  struct Case {
    const char* key;
    const char* value;  // nullptr: the fetch fails
  } cases[] = {
      {"plain", "no percent"},
      {"escaped", "50% off %%"},
      {"same", "no percent!"},
      {"fallback", "ftp://example.org:22"},  // the section's own key comes first
      {"nested", "<no percent!>"},
      {"multi", "a\nno percent"},
      {"host", "example.org"},
      {"lone", nullptr},
      {"other", nullptr},
      {"unclosed", nullptr},
      {"no_s", nullptr},
      {"empty_name", nullptr},
      {"missing", nullptr},
      {"self", nullptr},
      {"absent", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.value) {
      EXPECT_EQ(file.get("s", c.key), c.value);
    } else {
      // A failing fetch is checked only for naming the section and key, not for its reason.
      EXPECT_THAT(error_of([&] { file.get("s", c.key); }), HasSubstr(std::string("[s] ") + c.key));
    }
  }
  // Fetch also looks keys up without regard to case: FALLBACK finds the lowercased fallback.
  EXPECT_EQ(file.get("s", "FALLBACK"), "ftp://example.org:22");
}

TEST(SettingsFileFetch, NestsReferencesTenDeep) {
  // chain(n) builds k0 through kn, where each k(i) refers to k(i+1) and kn is end, so fetching k0
  // needs n nested expansions: 10 succeed and 11 pass the limit.
  auto chain = [](int links) {
    std::string text = "[s]\n";
    for (int i = 0; i < links; ++i) {
      text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
    }
    return SettingsFile::parse(text + "k" + std::to_string(links) + " = end\n");
  };
  EXPECT_EQ(chain(10).get("s", "k0"), "end");
  EXPECT_THAT(error_of([&] { chain(11).get("s", "k0"); }), HasSubstr("deeper than 10"));
}

TEST(SettingsFileFetch, FailsForMissingSectionOrKey) {
  // Section names match exactly, so S is not s, while keys match without regard to case and fall
  // back to DEFAULT only inside a section that exists.
  const auto file = SettingsFile::parse("[DEFAULT]\nd = 1\n[s]\nk = v\n");
  EXPECT_THAT(error_of([&] { file.get("t", "d"); }), HasSubstr("no section [t]"));
  EXPECT_THAT(error_of([&] { file.get("S", "k"); }), HasSubstr("no section [S]"));
  EXPECT_THAT(error_of([&] { file.get("s", "x"); }), HasSubstr("[s] x: no such key"));
  EXPECT_EQ(file.get("s", "d"), "1");
  EXPECT_TRUE(file.has_key("s", "D"));
  EXPECT_FALSE(file.has_key("t", "d"));
}

TEST(SettingsFileFetch, ParsesNumbers) {
  // get_int accepts an optional sign and decimal digits within the long long range, and get_double
  // also takes a point and an exponent; both refuse hex, digit separators, inner spaces, inf, nan
  // and overflow. 9223372036854775808 is one above the long long maximum, so it reads as a number
  // but not as an integer.
  struct Case {
    const char* text;
    std::optional<long long> integer;
    std::optional<double> number;
  } cases[] = {
      {"42", 42, 42.0},
      {"-7", -7, -7.0},
      {"+7", 7, 7.0},
      {"007", 7, 7.0},
      {"%(blank)s 5 %(blank)s", 5, 5.0},
      {"9223372036854775807", 9223372036854775807LL, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"1.5", std::nullopt, 1.5},
      {"-0.012", std::nullopt, -0.012},
      {".5", std::nullopt, 0.5},
      {"5.", std::nullopt, 5.0},
      {"1e-05", std::nullopt, 1e-05},
      {"2E3", std::nullopt, 2000.0},
      {"1e999", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {"e5", std::nullopt, std::nullopt},
      {"1e", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // blank is an empty key, so "%(blank)s 5 %(blank)s" expands to " 5 ", and the blanks must be
    // trimmed before the number is parsed.
    const auto file = SettingsFile::parse(std::string("[s]\nblank = \nv = ") + c.text + "\n");
    if (c.integer) {
      EXPECT_EQ(file.get_int("s", "v"), *c.integer);
    } else {
      EXPECT_THAT(error_of([&] { file.get_int("s", "v"); }), HasSubstr("not an integer"));
    }
    if (c.number) {
      EXPECT_EQ(file.get_double("s", "v"), *c.number);
    } else {
      EXPECT_THAT(error_of([&] { file.get_double("s", "v"); }), HasSubstr("not a number"));
    }
  }
}

TEST(SettingsFileFetch, RawViewIsUnexpanded) {
  // raw and entries show the text before expansion, and raw also falls back to DEFAULT; get("s",
  // "d") expands DEFAULT's %(k)s through the section's own k and then 50%% to 50%.
  const auto file = SettingsFile::parse("[DEFAULT]\nd = %(k)s\n[s]\nk = 50%%\n");
  EXPECT_EQ(file.raw("s", "k"), "50%%");
  EXPECT_EQ(file.raw("s", "d"), "%(k)s");
  EXPECT_EQ(file.get("s", "d"), "50%");
  EXPECT_EQ(file.raw("s", "x"), std::nullopt);
  EXPECT_EQ(file.raw("t", "d"), std::nullopt);
  EXPECT_EQ(file.entries("s"), (SettingsFile::Entries{{"k", "50%%"}}));
}

TEST(SettingsFileStore, ValidatesPercentSigns) {
  // set stores a value only when every % is part of %% or of a complete %(name)s with a non-empty
  // name, which need not exist yet; %%% fails because its third % stands alone. A refused value
  // leaves the old one and is not quoted in the message.
  struct Case {
    const char* value;
    bool stored;
  } cases[] = {
      {"plain", true},        {"50%%", true}, {"%(absent)s", true}, {"%%(x)s", true},
      {"a %(b)s %% c", true}, {"%", false},   {"50%", false},       {"%d", false},
      {"%(x)", false},        {"%(x", false}, {"%()s", false},      {"%%%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto file = SettingsFile::parse("[s]\nk = old\n");
    const std::string error = error_of([&] { file.set("s", "k", c.value); });
    if (c.stored) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_EQ(file.raw("s", "k"), c.value);
    } else {
      EXPECT_THAT(error, HasSubstr("cannot store [s] k"));
      // A one-character value such as % could occur in the message's own wording, so only longer
      // values are checked for absence.
      if (std::string(c.value).size() > 1) {
        EXPECT_THAT(error, Not(HasSubstr(c.value)));  // the value may be a password
      }
      EXPECT_EQ(file.raw("s", "k"), "old");
    }
  }
}

TEST(SettingsFileStore, KeepsPlacesAndAppends) {
  // set on an existing key in any case replaces the value in place under the stored lowercase
  // name, new keys are appended lowercased, add_section appends only absent names, DEFAULT takes
  // set without add_section and is seen from every section, and set on an unknown section fails.
  auto file = SettingsFile::parse("[a]\nx = 1\ny = 2\n[b]\n");
  file.set("a", "X", "10");
  file.set("a", "New_Key", "3");
  file.add_section("c");
  file.add_section("a");  // present: no effect
  file.set("c", "k", "v");
  file.set("DEFAULT", "d", "0");
  EXPECT_EQ(file.entries("a"), (SettingsFile::Entries{{"x", "10"}, {"y", "2"}, {"new_key", "3"}}));
  EXPECT_EQ(file.sections(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(file.get("b", "d"), "0");
  EXPECT_THAT(error_of([&] { file.set("z", "k", "v"); }), HasSubstr("no section [z]"));
}

TEST(SettingsFileStore, RefusesWhatCouldNotBeReadBack) {
  // set refuses keys that would read back differently, such as empty keys, delimiters, line
  // breaks, a leading blank, a comment sign or a bracket start, and add_section refuses empty
  // names, ] and line breaks; CR and CRLF in a value become \n, so parsing to_text again gives an
  // equal file.
  auto file = SettingsFile::parse("[s]\n");
  for (const char* key : {"", "a=b", "a:b", "a\nb", " a", "#a", ";a", "[a]", "[a"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(error_of([&] { file.set("s", key, "v"); }), HasSubstr("not a valid key"));
  }
  EXPECT_THAT(error_of([&] { file.set("s", "k", "\xFF"); }), HasSubstr("not UTF-8"));
  for (const char* name : {"", "a]b", "a\nb"}) {
    EXPECT_THAT(error_of([&] { file.add_section(name); }), HasSubstr("not a valid section"));
  }
  file.set("s", "k", "a\r\nb\rc");
  EXPECT_EQ(file.raw("s", "k"), "a\nb\nc");
  EXPECT_EQ(SettingsFile::parse(file.to_text()), file);
}

TEST(SettingsFileWrite, WritesTheDialect) {
  // to_text drops comments, writes DEFAULT first and then each section in order as its header, key
  // = value lines and one blank line; every continuation line, even an empty one, starts with a
  // tab, and an empty value still gets "key = ".
  auto file = SettingsFile::parse(
      "# gone\n[Section1]\nB = 2\nmulti = one\n\n  three\n[DEFAULT]\nd = x\n[empty]\n");
  EXPECT_EQ(file.to_text(),
            "[DEFAULT]\nd = x\n\n"
            "[Section1]\nb = 2\nmulti = one\n\t\n\tthree\n\n"
            "[empty]\n\n");
  EXPECT_EQ(SettingsFile::parse(file.to_text()), file);
  EXPECT_EQ(SettingsFile::parse("[s]\nk =\n").to_text(), "[s]\nk = \n\n");
}

TEST(SettingsFileWrite, ReplacesTheFileWithChosenRights) {
  // write replaces the file whole; with true as second argument the file gets mode 0600 even if it
  // existed, and otherwise an existing file keeps its mode, here 0640.
  test::TempDir dir;
  const auto file = SettingsFile::parse("[s]\nk = v\n");
  struct stat st {};

  file.write(dir / "secret.cfg", true);
  ASSERT_EQ(::stat((dir / "secret.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.read("secret.cfg"), file.to_text());

  dir.write("open.cfg", "old");
  ::chmod((dir / "open.cfg").c_str(), 0640);
  file.write(dir / "open.cfg");
  ASSERT_EQ(::stat((dir / "open.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.read("open.cfg"), file.to_text());

  file.write(dir / "open.cfg", true);  // an existing file loses the rights of others
  ASSERT_EQ(::stat((dir / "open.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++count;
  }
  EXPECT_EQ(count, 2u);  // no temporary file left behind

  // A missing directory makes write fail with a message naming the file and saying it cannot be
  // written.
  EXPECT_THAT(error_of([&] { file.write(dir / "missing-folder" / "x.cfg"); }),
              HasSubstr("x.cfg: cannot be written"));
}

}  // namespace
}  // namespace halvik
