// Remap rules: requested names rewritten by a rules text in the format of
// tftpd-hpa's map files (in.tftpd(8), FILENAME REMAPPING). parseRemapRules
// compiles a text once into an immutable set, or names the first line that is
// wrong; remapName runs a set over one name and the client's address. Pure:
// no file, clock or settings; safe on any thread, and a set may be used by
// many at once.
//
// A line holds an operation, a regular expression and, for "r", a
// replacement, separated by blanks; a backslash keeps the byte after it in
// its field (blanks and "#" included) and an unescaped "#" starts a comment.
// The letters: r replace the match, g repeat while it matches, i ignore ASCII
// case, e end after this rule, s start over from the first rule, a refuse the
// request, ~ apply when it does not match (not with r), and the conditions G
// (read requests: always true), P (write requests: never true), 4 (IPv4:
// always true) and 6 (IPv6: never true). The expressions are POSIX extended
// ones, compiled and matched in the C locale whatever the process's, so that
// names are bytes and case folds in ASCII only. A replacement holds \0 to \9
// (the match, its groups), \i and \x (the client's address as a dotted quad
// and as 8 upper-case hex digits), \U, \L and \E (ASCII letters after them in
// upper or lower case, or as they are), and \ before any other byte for that
// byte.
//
// The rules run from the first; a rule applies when its conditions hold and
// its expression matches (with ~, does not). Each application counts, each
// repeat of g included; past RemapApplicationLimit applications, or with a
// name longer than RemapNameLimit at any point, the request is refused,
// which also ends every loop of g, s or a growing name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <regex.h>
#include <string>
#include <string_view>
#include <vector>

constexpr uint32_t RemapApplicationLimit = 1000;
constexpr size_t RemapNameLimit = 1024;

enum class ReplacementPart : uint8_t {
    Literal,      // Text
    Group,        // \0 to \9: Group; an unmatched group gives nothing
    ClientDotted, // \i
    ClientHex,    // \x
    Upper,        // \U
    Lower,        // \L
    CaseAsIs,     // \E
};

struct ReplacementPiece {
    ReplacementPart Part = ReplacementPart::Literal;
    uint8_t Group = 0;
    std::string Text;
};

struct RegexFree {
    void operator()(regex_t* regex) const;
};

struct RemapRule {
    std::unique_ptr<regex_t, RegexFree> Regex; // compiled in the C locale
    std::vector<ReplacementPiece> Replacement; // for r
    // Bytes every match holds, found in the expression at load; a name
    // without them is not matched, and regexec is not called.
    std::string Required;
    bool IgnoreCase = false; // i
    uint32_t Line = 0;       // in the text, from 1
    bool Replace = false;    // r
    bool Repeat = false;     // g
    bool End = false;        // e
    bool Restart = false;    // s
    bool Refuse = false;     // a
    bool Invert = false;     // ~
    bool Applies = true;     // false with P or 6
};

struct RemapRules {
    std::vector<RemapRule> Rules; // in the order of their lines
};

struct ParsedRemapRules {
    std::shared_ptr<const RemapRules> Rules; // nullptr when a line is wrong
    uint32_t ErrorLine = 0;                  // the wrong line, from 1
    std::string Error;                       // what is wrong with it
};

// Lines end at "\n"; a "\r" before it is a blank. A zero byte is an error.
ParsedRemapRules parseRemapRules(std::string_view text);

enum class RemapOutcome : uint8_t {
    Unchanged, // no rule changed the name
    Rewritten, // Name is the name to serve
    Refused,   // an a rule applied
    PastBound, // RemapApplicationLimit or RemapNameLimit was passed
};

struct Remapped {
    RemapOutcome Outcome = RemapOutcome::Unchanged;
    std::string Name;          // when Rewritten
    uint32_t Applications = 0; // the rules applied, each repeat of g included
};

// clientAddress: IPv4, network byte order.
Remapped remapName(const RemapRules& rules, std::string_view name, uint32_t clientAddress);
