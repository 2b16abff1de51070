// The quoting function and the command-line builder: every value must reach
// the program as exactly one argument with its bytes unchanged, whatever
// shell syntax it holds, and a command that does not fit is refused.
#include "core/shell_quote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Runs `script` through /bin/sh -c and returns what it printed.
std::string run_shell(const std::string &script) {
    std::string out;
    FILE *p = popen(script.c_str(), "r");
    if (p == nullptr) return "<popen failed>";
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct QuoteCase {
    const char *name;
    std::string value;
    std::string quoted;
};

class ShellQuoteTable : public testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuoteTable, QuotesAndRoundTripsAsOneArgument) {
    const QuoteCase &c = GetParam();
    char out[256];
    ASSERT_TRUE(xeto::ShellQuote(c.value, out, sizeof out));
    EXPECT_EQ(out, c.quoted);

    // The shell must see exactly one word holding the original bytes.
    const std::string got =
        run_shell(std::string("set -- ") + out + "; printf '%s:%s' \"$#\" \"$1\"");
    EXPECT_EQ(got, "1:" + c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellQuoteTable,
    testing::Values(QuoteCase{"plain", "abc", "'abc'"}, QuoteCase{"empty", "", "''"},
                    QuoteCase{"spaces", "a b  c", "'a b  c'"}, QuoteCase{"tab", "a\tb", "'a\tb'"},
                    QuoteCase{"single_quote", "it's", "'it'\\''s'"},
                    QuoteCase{"only_quotes", "''", "''\\'''\\'''"},
                    QuoteCase{"double_quotes", "say \"hi\"", "'say \"hi\"'"},
                    QuoteCase{"dollar", "$HOME ${PATH}", "'$HOME ${PATH}'"},
                    QuoteCase{"command_subst", "$(touch /tmp/xeto_quote_canary)",
                              "'$(touch /tmp/xeto_quote_canary)'"},
                    QuoteCase{"backticks", "`touch /tmp/xeto_quote_canary`",
                              "'`touch /tmp/xeto_quote_canary`'"},
                    QuoteCase{"semicolon", "a; touch /tmp/xeto_quote_canary",
                              "'a; touch /tmp/xeto_quote_canary'"},
                    QuoteCase{"pipe", "a | cat", "'a | cat'"},
                    QuoteCase{"ampersand", "a && b &", "'a && b &'"},
                    QuoteCase{"newline", "line1\nline2\n", "'line1\nline2\n'"},
                    QuoteCase{"leading_dash", "-rf", "'-rf'"},
                    QuoteCase{"glob_and_redirect", "*.tgz > x < y", "'*.tgz > x < y'"},
                    QuoteCase{"backslash", "a\\b\\", "'a\\b\\'"},
                    QuoteCase{"quote_breakout", "x'; touch /tmp/xeto_quote_canary; '",
                              "'x'\\''; touch /tmp/xeto_quote_canary; '\\'''"},
                    QuoteCase{"utf8", "Fotos \xc3\xa4", "'Fotos \xc3\xa4'"}),
    [](const testing::TestParamInfo<QuoteCase> &info) { return std::string(info.param.name); });

TEST(ShellQuote, NothingInTheTableRanAsCommand) {
    // Runs after the table in the same program; in a separate program (ctest)
    // the file must not exist either.
    struct stat st;
    EXPECT_NE(stat("/tmp/xeto_quote_canary", &st), 0);
}

TEST(ShellQuote, RefusesWhatDoesNotFitAndNulBytes) {
    char out[8] = "junk";
    // "'abcd'" is 6 bytes + NUL = 7.
    EXPECT_TRUE(xeto::ShellQuote("abcd", out, 7));
    EXPECT_STREQ(out, "'abcd'");
    EXPECT_FALSE(xeto::ShellQuote("abcde", out, 7));
    EXPECT_STREQ(out, "");
    // A quote needs four bytes: "'a'\''" plus "'" is 7 + NUL.
    EXPECT_FALSE(xeto::ShellQuote("a'", out, 7));
    EXPECT_TRUE(xeto::ShellQuote("a'", out, 8));
    EXPECT_STREQ(out, "'a'\\'''");
    EXPECT_FALSE(xeto::ShellQuote(std::string_view("a\0b", 3), out, sizeof out));
    EXPECT_FALSE(xeto::ShellQuote("a", nullptr, 8));
    EXPECT_FALSE(xeto::ShellQuote("a", out, 0));
}

TEST(ShellCommand, BuildsFixedTextAndQuotedValues) {
    xeto::ShellCommand cmd(256);
    cmd.Raw("/bin/dd if=")
        .Arg("/volume1/my image.bin")
        .Raw(" of=")
        .Rawf("/dev/mtd%d", 3)
        .Raw(" bs=16384");
    ASSERT_TRUE(cmd.ok());
    EXPECT_STREQ(cmd.c_str(), "/bin/dd if='/volume1/my image.bin' of=/dev/mtd3 bs=16384");
    EXPECT_EQ(cmd.size(), std::string(cmd.c_str()).size());

    xeto::ShellCommand withProgram("/bin/rm -rf ");
    withProgram.Arg("/tmp/a;b");
    EXPECT_STREQ(withProgram.str(), "/bin/rm -rf '/tmp/a;b'");
}

TEST(ShellCommand, RunsValuesAsData) {
    const std::string dir = testing::TempDir() + "shell_cmd_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string target = dir + "/name with 'quote' and $(x)";
    xeto::ShellCommand cmd;
    cmd.Raw("/bin/echo hi > ").Arg(target);
    ASSERT_TRUE(cmd.ok());
    ASSERT_EQ(system(cmd.c_str()), 0);
    struct stat st;
    EXPECT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    unlink(target.c_str());
    rmdir(dir.c_str());
}

TEST(ShellCommand, LimitCountsTheNulAndRefusesInsteadOfCutting) {
    // 255 characters fit a 256-byte limit, 256 do not.
    xeto::ShellCommand fits(256);
    fits.Raw(std::string(255, 'a'));
    EXPECT_TRUE(fits.ok());
    EXPECT_EQ(fits.size(), 255u);

    xeto::ShellCommand over(256);
    over.Raw(std::string(250, 'a')).Arg("bcdef");  // 250 + 7 = 257
    EXPECT_FALSE(over.ok());
    EXPECT_EQ(over.c_str(), nullptr);
    EXPECT_EQ(over.size(), 0u);
    // A failed command stays failed: a later piece that would fit is ignored.
    over.Raw("x");
    EXPECT_FALSE(over.ok());

    xeto::ShellCommand formatted(16);
    formatted.Raw("/bin/x ").Rawf("%d", 12345678);  // 7 + 8 = 15 + NUL
    EXPECT_STREQ(formatted.c_str(), "/bin/x 12345678");
    formatted.Rawf("%d", 9);
    EXPECT_FALSE(formatted.ok());

    // A limit above 4096 is held to 4096.
    xeto::ShellCommand big(100000);
    big.Raw(std::string(4096, 'a'));
    EXPECT_FALSE(big.ok());

    xeto::ShellCommand nul;
    nul.Raw(std::string_view("a\0b", 3));
    EXPECT_FALSE(nul.ok());
}

}  // namespace
