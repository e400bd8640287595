// Plain-scalar classes and number text of the yaml module, checked against the C
// library's own conversions (in the C locale) as the reference.
#include "yaml/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

using talvo::yaml::ScalarClass;

namespace {

ScalarClass classify(const std::string &text, double *number = nullptr) {
    return talvo::yaml::resolve_plain_scalar(reinterpret_cast<const uint8_t *>(text.data()),
                                             text.size(), number);
}

std::string format(double x) {
    char buf[talvo::yaml::kNumberTextSize];
    size_t n = talvo::yaml::format_number(x, buf);
    return std::string(buf, n);
}

// The shortest "%.*g" that reads back, by the C library, with ".0" before an
// exponent when it has no fraction.
std::string reference_g(double x) {
    char buf[64];
    for (int p = 1; p <= 17; p++) {
        std::snprintf(buf, sizeof buf, "%.*g", p, x);
        if (std::strtod(buf, nullptr) == x)
            break;
    }
    std::string text = buf;
    size_t e = text.find('e');
    if (e != std::string::npos && text.find('.') == std::string::npos)
        text.insert(e, ".0");
    return text;
}

TEST(YamlScalar, ClassesAndValues) {
    struct Case {
        const char *text;
        ScalarClass cls;
        double value;
    };
    const double inf = INFINITY;
    const Case cases[] = {
        {"", ScalarClass::Null, 0},
        {"~", ScalarClass::Null, 0},
        {"NULL", ScalarClass::Null, 0},
        {"nULL", ScalarClass::String, 0},
        {"True", ScalarClass::True, 0},
        {"tRUE", ScalarClass::String, 0},
        {"FALSE", ScalarClass::False, 0},
        {"yes", ScalarClass::String, 0},
        {"0x1F", ScalarClass::Integer, 31},
        {"0xff", ScalarClass::Integer, 255},
        {"0o17", ScalarClass::Integer, 15},
        {"0X1F", ScalarClass::String, 0},
        {"+0x1F", ScalarClass::String, 0},
        {"0o8", ScalarClass::String, 0},
        {"0x", ScalarClass::String, 0},
        {"0o", ScalarClass::String, 0},
        {"1_000", ScalarClass::String, 0},
        {"012", ScalarClass::Integer, 12},
        {"+12", ScalarClass::Integer, 12},
        {"-0", ScalarClass::Integer, 0},
        {"1.", ScalarClass::Float, 1},
        {".5", ScalarClass::Float, 0.5},
        {"-.5", ScalarClass::Float, -0.5},
        {"1e3", ScalarClass::Float, 1000},
        {"1E-2", ScalarClass::Float, 0.01},
        {"1e+2", ScalarClass::Float, 100},
        {"1e", ScalarClass::String, 0},
        {"1e+", ScalarClass::String, 0},
        {".e5", ScalarClass::String, 0},
        {".", ScalarClass::String, 0},
        {"-", ScalarClass::String, 0},
        {"+", ScalarClass::String, 0},
        {"1.5.2", ScalarClass::String, 0},
        {"12 ", ScalarClass::String, 0},
        {".inf", ScalarClass::Float, inf},
        {"+.Inf", ScalarClass::Float, inf},
        {"-.INF", ScalarClass::Float, -inf},
        {"-.inf", ScalarClass::Float, -inf},
        {"-.nan", ScalarClass::String, 0},
        {".infinity", ScalarClass::String, 0},
        {"1e400", ScalarClass::Float, inf},
        {"1e-400", ScalarClass::Float, 0},
        {"18446744073709551615", ScalarClass::Integer, 18446744073709551615.0},
        {"123456789012345678901234567890", ScalarClass::Integer, 1.2345678901234568e29},
    };
    for (const Case &c : cases) {
        double number = -12345;
        EXPECT_EQ(c.cls, classify(c.text, &number)) << c.text;
        EXPECT_EQ(c.cls, classify(c.text)) << c.text << " (class only)";
        if (c.cls == ScalarClass::Integer || c.cls == ScalarClass::Float) {
            EXPECT_EQ(c.value, number) << c.text;
        }
    }
    double number;
    EXPECT_EQ(ScalarClass::Float, classify(".NaN", &number));
    EXPECT_TRUE(std::isnan(number));
    EXPECT_EQ(ScalarClass::Float, classify("-0.0", &number));
    EXPECT_TRUE(std::signbit(number)) << "-0.0 keeps its sign";
    EXPECT_EQ(ScalarClass::Integer, classify("-0", &number));
    EXPECT_FALSE(std::signbit(number)) << "the integer -0 is plain zero";
    // Digits that a double cannot hold come back as infinity, for the reader to refuse.
    EXPECT_EQ(ScalarClass::Integer, classify(std::string(400, '9'), &number));
    EXPECT_TRUE(std::isinf(number));
    EXPECT_EQ(ScalarClass::Integer, classify("0x" + std::string(300, 'f'), &number));
    EXPECT_TRUE(std::isinf(number));
}

TEST(YamlScalar, IntegersMatchStrtod) {
    // Up to 19 digits take a 64-bit fast path; it must round as strtod does.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; i++) {
        std::string digits = std::to_string(rng() >> (rng() % 64));
        double number;
        ASSERT_EQ(ScalarClass::Integer, classify(digits, &number));
        EXPECT_EQ(std::strtod(digits.c_str(), nullptr), number) << digits;
    }
}

TEST(YamlScalar, NumberText) {
    const struct {
        double x;
        const char *text;
    } cases[] = {
        {3, "3"},
        {0.1, "0.1"},
        {1e300, "1.0e+300"},
        {9007199254740992.0, "9007199254740992"},
        {9007199254740994.0, "9007199254740994"},
        {-9007199254740991.0, "-9007199254740991"},
        {1e16, "1.0e+16"},
        {5e-324, "5.0e-324"},
        {1e-7, "1.0e-07"},
        {1.5e-7, "1.5e-07"},
        {-2e22, "-2.0e+22"},
        {-0.0, "-0.0"},
        {NAN, ".nan"},
        {INFINITY, ".inf"},
        {-INFINITY, "-.inf"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, format(c.x));
}

TEST(YamlScalar, NumberTextIsTheShortestGThatReadsBack) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 30000; i++) {
        uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x) || (x == std::floor(x) && std::fabs(x) < 9007199254740992.0))
            continue;
        std::string text = format(x);
        ASSERT_EQ(reference_g(x), text);
        EXPECT_EQ(x, talvo::yaml::parse_double(reinterpret_cast<const uint8_t *>(text.data()),
                                               text.size()));
    }
}

TEST(YamlScalar, ParseDoubleRangeEnds) {
    auto parse = [](const char *s) {
        return talvo::yaml::parse_double(reinterpret_cast<const uint8_t *>(s), std::strlen(s));
    };
    EXPECT_EQ(INFINITY, parse("1e400"));
    EXPECT_EQ(-INFINITY, parse("-1e400"));
    EXPECT_EQ(0.0, parse("1e-400"));
    EXPECT_EQ(5e-324, parse("5e-324"));
    EXPECT_EQ(2.5e-310, parse("2.5e-310"));
    EXPECT_EQ(1.5, parse("+1.5"));
}

} // namespace
