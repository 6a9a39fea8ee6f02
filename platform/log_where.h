// Where a log line comes from: "Class::Method" of the function that writes
// it, cut by the compiler out of __PRETTY_FUNCTION__. Hand-typed names drift
// from the code as functions are renamed; these cannot. Only a start and a
// length are computed (at compile time), so a line whose level is off costs
// nothing more than before.
#pragma once

#include <cstddef>
#include <type_traits>

namespace qelm {

// A run of characters inside the compiler's function text (not terminated).
struct LogWhere {
    const char* name;
    int length;
};

namespace logwhere {

constexpr bool StartsWith(const char* s, std::size_t at, std::size_t end, const char* word)
{
    for (std::size_t i = 0; word[i]; ++i)
        if (at + i >= end || s[at + i] != word[i])
            return false;
    return true;
}

constexpr bool IsIdent(char c)
{
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of the text.
constexpr std::size_t Length(const char* s)
{
    std::size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// The "operator" keyword starting at i (not the tail of a longer identifier).
constexpr bool IsOperatorAt(const char* s, std::size_t i, std::size_t end)
{
    return StartsWith(s, i, end, "operator") && (i == 0 || !IsIdent(s[i - 1])) && (i + 8 >= end || !IsIdent(s[i + 8]));
}

// Index just past an operator's symbol: "operator()" -> past "()", others -> the '('.
constexpr std::size_t PastOperator(const char* s, std::size_t i, std::size_t end)
{
    i += 8;
    if (StartsWith(s, i, end, "()"))
        return i + 2;
    while (i < end && s[i] != '(')
        ++i;
    return i;
}

// One step of a scan: the depth of template arguments after s[i], starting
// from angle. Clang's "(anonymous namespace)" is stepped over whole: i moves
// to its ')'.
constexpr int Step(const char* s, std::size_t& i, std::size_t end, int angle)
{
    if (s[i] == '(' && StartsWith(s, i, end, "(anonymous ")) {
        while (i < end && s[i] != ')')
            ++i;
        return angle;
    }
    if (s[i] == '<')
        return angle + 1;
    return s[i] == '>' && angle > 0 ? angle - 1 : angle;
}

// Where the qualified name of the outermost function ends: the '(' of its
// parameters, outside template arguments; "operator()" is stepped over. The
// whole text when none is found (a lambda at namespace scope).
constexpr std::size_t NameEnd(const char* s, std::size_t end)
{
    int angle = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (IsOperatorAt(s, i, end)) {
            i = PastOperator(s, i, end);
            if (i >= end || s[i] == '(')
                return i;
        }
        if (s[i] == '(' && angle == 0 && !StartsWith(s, i, end, "(anonymous "))
            return i;
        angle = Step(s, i, end, angle);
    }
    return end;
}

// Where the qualified name starts: after the return type (the last blank
// outside template arguments before the name; "operator bool" keeps its blank).
constexpr std::size_t NameStart(const char* s, std::size_t nameEnd)
{
    std::size_t limit = nameEnd;
    for (std::size_t i = 0; i < nameEnd; ++i)
        if (IsOperatorAt(s, i, nameEnd)) {
            limit = i;
            break;
        }
    std::size_t start = 0;
    int angle = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        if (s[i] == ' ' && angle == 0)
            start = i + 1;
        angle = Step(s, i, limit, angle);
    }
    while (start < limit && (s[start] == '*' || s[start] == '&'))
        ++start; // Clang writes "const char *Name()"
    return start;
}

// A function template's own arguments at the end ("Bar<int>" -> "Bar");
// an operator's symbol stays whole.
constexpr std::size_t WithoutTrailingArgs(const char* s, std::size_t start, std::size_t end)
{
    if (end <= start || s[end - 1] != '>')
        return end;
    int depth = 0;
    for (std::size_t i = end; i > start; --i) {
        const char c = s[i - 1];
        if (c == '>')
            ++depth;
        else if (c == '<' && --depth == 0) {
            std::size_t id = i - 1;
            while (id > start && IsIdent(s[id - 1]))
                --id;
            return IsOperatorAt(s, id, end) || id == i - 1 ? end : i - 1;
        }
    }
    return end;
}

constexpr bool IsAnonymous(const char* s, std::size_t at, std::size_t end)
{
    return StartsWith(s, at, end, "{anonymous}") || StartsWith(s, at, end, "(anonymous ");
}

// The last two parts of a qualified name ("ns::Class::Method" ->
// "Class::Method"); an anonymous namespace is not one of them.
constexpr std::size_t LastTwoParts(const char* s, std::size_t start, std::size_t end)
{
    std::size_t seps[2] = {start, start}; // just past the last and the one before
    int found = 0, angle = 0;
    for (std::size_t i = start; i + 1 < end; ++i) {
        if (s[i] == ':' && s[i + 1] == ':' && angle == 0) {
            seps[1] = seps[0];
            seps[0] = i + 2;
            ++found;
            ++i;
        } else {
            angle = Step(s, i, end, angle);
        }
    }
    if (found < 2)
        return found == 1 && IsAnonymous(s, start, end) ? seps[0] : start;
    return IsAnonymous(s, seps[1], end) ? seps[0] : seps[1];
}

constexpr std::size_t Begin(const char* pretty)
{
    const std::size_t all = Length(pretty);
    const std::size_t end = NameEnd(pretty, all);
    const std::size_t start = NameStart(pretty, end);
    return LastTwoParts(pretty, start, WithoutTrailingArgs(pretty, start, end));
}

constexpr int Size(const char* pretty)
{
    const std::size_t all = Length(pretty);
    const std::size_t end = NameEnd(pretty, all);
    const std::size_t start = NameStart(pretty, end);
    return static_cast<int>(WithoutTrailingArgs(pretty, start, end) - Begin(pretty));
}

} // namespace logwhere
} // namespace qelm

// The writing function as a LogWhere; both numbers are template arguments, so
// the compiler works them out and the program only carries two constants.
#define QELM_LOG_WHERE                                                                                               \
    (::qelm::LogWhere{__PRETTY_FUNCTION__ +                                                                          \
                          std::integral_constant<std::size_t, ::qelm::logwhere::Begin(__PRETTY_FUNCTION__)>::value, \
                      std::integral_constant<int, ::qelm::logwhere::Size(__PRETTY_FUNCTION__)>::value})
