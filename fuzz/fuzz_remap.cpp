// The remap rules on arbitrary rule texts and names, against a restatement
// of the rules: the same lines must parse or fail at the same line, and a
// name must come out the same, with the same count of applications. Whatever
// the rules, the bounds hold (at most 1,000 applications, at most 1,024
// bytes), and the name served passes the name checks the server runs after
// the rules only when it is a safe name below RootDir.
//
// Input: the rules text, a zero byte, four bytes of client address, the name
// (up to the next zero byte, as a request's name field ends there).
#include "fuzz_support.h"
#include "tftp/remap_rules.h"
#include "tftp/request_checks.h"
#include "tftp/served_names.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Longer texts only slow the search down; the bounds are reached through
// the rules, which can grow any name.
constexpr size_t RulesLimit = 2048;
constexpr size_t NameLimit = 300;

struct ReferenceRule {
    std::string Operation;
    std::string Expression;
    std::string Replacement;
    uint32_t Line = 0;
};

struct ReferenceRules {
    std::vector<ReferenceRule> Rules;
    uint32_t ErrorLine = 0; // 0: the text parses
};

// One byte of a line, and whether a backslash escaped it.
struct LineByte {
    char Byte;
    bool Escaped;
};

bool referenceBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The line as bytes marked escaped or not, cut at the first unescaped "#",
// split at unescaped blanks; an escaped byte goes back into its field with
// its backslash.
std::vector<std::string> referenceFields(std::string_view line)
{
    std::vector<LineByte> bytes;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size())
            bytes.push_back({line[++i], true});
        else
            bytes.push_back({line[i], false});
    }
    std::vector<std::string> fields;
    std::string field;
    for (const LineByte& b : bytes) {
        if (!b.Escaped && b.Byte == '#')
            break;
        if (!b.Escaped && referenceBlank(b.Byte)) {
            if (!field.empty())
                fields.push_back(field);
            field.clear();
            continue;
        }
        if (b.Escaped)
            field += '\\';
        field += b.Byte;
    }
    if (!field.empty())
        fields.push_back(field);
    return fields;
}

bool compiles(const std::string& expression, bool ignoreCase)
{
    regex_t regex;
    if (regcomp(&regex, expression.c_str(), REG_EXTENDED | (ignoreCase ? REG_ICASE : 0)) != 0)
        return false;
    regfree(&regex);
    return true;
}

ReferenceRules referenceParse(std::string_view text)
{
    ReferenceRules parsed;
    std::vector<std::string> lines(1);
    for (const char c : text) {
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    for (size_t n = 0; n < lines.size(); ++n) {
        const uint32_t number = static_cast<uint32_t>(n + 1);
        if (lines[n].find('\0') != std::string::npos) {
            parsed.ErrorLine = number;
            return parsed;
        }
        const std::vector<std::string> fields = referenceFields(lines[n]);
        if (fields.empty())
            continue;
        const std::string& operation = fields[0];
        const bool bad = operation.find_first_not_of("rgiesaGP46~") != std::string::npos ||
            (operation.find('r') != std::string::npos && operation.find('~') != std::string::npos) ||
            fields.size() < 2 || !compiles(fields[1], operation.find('i') != std::string::npos);
        if (bad) {
            parsed.ErrorLine = number;
            return parsed;
        }
        parsed.Rules.push_back({operation, fields[1], fields.size() > 2 ? fields[2] : "", number});
    }
    return parsed;
}

bool has(const ReferenceRule& rule, char letter)
{
    return rule.Operation.find(letter) != std::string::npos;
}

char cased(char c, char mode)
{
    if (mode == 'U' && c >= 'a' && c <= 'z')
        return static_cast<char>(c - 32);
    if (mode == 'L' && c >= 'A' && c <= 'Z')
        return static_cast<char>(c + 32);
    return c;
}

std::string referenceAddress(const uint8_t (&address)[4], bool hex)
{
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (hex) {
            out += "0123456789ABCDEF"[address[i] / 16];
            out += "0123456789ABCDEF"[address[i] % 16];
        } else {
            out += (i == 0 ? "" : ".") + std::to_string(address[i]);
        }
    }
    return out;
}

// The replacement read escape by escape as it is applied.
std::string referenceReplace(
    const std::string& name, const std::string& replacement, const regmatch_t* match, const uint8_t (&address)[4])
{
    std::string middle;
    char mode = 'E';
    const auto put = [&middle, &mode](std::string_view bytes) {
        for (const char c : bytes)
            middle += cased(c, mode);
    };
    for (size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c != '\\') {
            put(std::string_view(&c, 1));
            continue;
        }
        if (i + 1 == replacement.size())
            break;
        const char e = replacement[++i];
        if (e >= '0' && e <= '9') {
            const regmatch_t& group = match[e - '0'];
            if (group.rm_so != -1)
                put(std::string_view(name).substr(group.rm_so, group.rm_eo - group.rm_so));
        } else if (e == 'i' || e == 'x') {
            put(referenceAddress(address, e == 'x'));
        } else if (e == 'U' || e == 'L' || e == 'E') {
            mode = e;
        } else {
            put(std::string_view(&e, 1));
        }
    }
    return name.substr(0, match[0].rm_so) + middle + name.substr(match[0].rm_eo);
}

struct ReferenceResult {
    RemapOutcome Outcome = RemapOutcome::Unchanged;
    std::string Name;
    uint32_t Applications = 0;
};

class CompiledReference {
public:
    explicit CompiledReference(const std::vector<ReferenceRule>& rules) : Regexes(rules.size())
    {
        for (size_t i = 0; i < rules.size(); ++i)
            regcomp(&Regexes[i], rules[i].Expression.c_str(), REG_EXTENDED | (has(rules[i], 'i') ? REG_ICASE : 0));
    }
    ~CompiledReference()
    {
        for (regex_t& regex : Regexes)
            regfree(&regex);
    }
    CompiledReference(const CompiledReference&) = delete;
    CompiledReference& operator=(const CompiledReference&) = delete;
    std::vector<regex_t> Regexes;
};

bool referenceMatches(const regex_t& regex, const std::string& name, regmatch_t* match)
{
    match[0].rm_so = 0;
    match[0].rm_eo = static_cast<regoff_t>(name.size());
    return regexec(&regex, name.c_str(), 10, match, REG_STARTEND) == 0;
}

// The rules from the top; a pass ends at the last rule, at e, or starts
// again at s. Each application counts before it acts.
ReferenceResult referenceRemap(
    const std::vector<ReferenceRule>& rules, const std::string& name, const uint8_t (&address)[4])
{
    ReferenceResult result;
    if (name.size() > 1024) {
        result.Outcome = RemapOutcome::PastBound;
        return result;
    }
    const CompiledReference compiled(rules);
    std::string current = name;
    regmatch_t match[10];
    size_t i = 0;
    while (i < rules.size()) {
        const ReferenceRule& rule = rules[i];
        const bool applies = !has(rule, 'P') && !has(rule, '6') &&
            referenceMatches(compiled.Regexes[i], current, match) != has(rule, '~');
        if (!applies) {
            ++i;
            continue;
        }
        bool again = true;
        while (again) {
            result.Applications += 1;
            if (result.Applications > 1000) {
                result.Outcome = RemapOutcome::PastBound;
                return result;
            }
            if (has(rule, 'a')) {
                result.Outcome = RemapOutcome::Refused;
                return result;
            }
            if (!has(rule, 'r'))
                break;
            current = referenceReplace(current, rule.Replacement, match, address);
            if (current.size() > 1024) {
                result.Outcome = RemapOutcome::PastBound;
                return result;
            }
            again = has(rule, 'g') && referenceMatches(compiled.Regexes[i], current, match);
        }
        if (has(rule, 'e'))
            break;
        i = has(rule, 's') ? 0 : i + 1;
    }
    if (current != name) {
        result.Outcome = RemapOutcome::Rewritten;
        result.Name = current;
    }
    return result;
}

// glibc's regcomp copies the tree under "+" and every interval, so nested
// ones ("a+++", "(a{1,99}){1,99}") take memory exponential in their number,
// and its closures take time steep in a run of operators (".****");
// inputs with many are skipped as faults of regcomp, not of the rules.
bool compilesLarge(std::string_view text)
{
    size_t operators = 0;
    for (const char c : text)
        operators += c == '+' || c == '{' || c == '*' || c == '?';
    return operators > 12;
}

// Back-references make glibc's matcher exponential on small inputs, which
// the fuzzer would report as a time-out rather than a fault of the rules.
bool hasBackReference(const std::vector<ReferenceRule>& rules)
{
    for (const ReferenceRule& rule : rules) {
        const std::string& e = rule.Expression;
        for (size_t i = 0; i + 1 < e.size(); ++i) {
            if (e[i] == '\\' && e[i + 1] >= '1' && e[i + 1] <= '9')
                return true;
            if (e[i] == '\\')
                ++i;
        }
    }
    return false;
}

// The name served after the rules passes the checks only as a safe name.
void checkServedName(const std::string& name)
{
    if (!isSuspiciousFilename(name)) {
        FUZZ_CHECK(!name.empty() && name.size() <= 128 && !name.starts_with("..") &&
                name.find_first_of("/\\") == std::string::npos,
            "the flat root serves " + escapeBytes(name));
        for (const char c : name)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 32, "the flat root serves " + escapeBytes(name));
    }
    const std::optional<std::string> normalised = normaliseServedName(name);
    if (!normalised)
        return;
    const std::string where = "folders serve " + escapeBytes(name) + " as " + escapeBytes(*normalised);
    FUZZ_CHECK(!normalised->empty() && normalised->front() != '/' && normalised->back() != '/' &&
            normalised->find('\\') == std::string::npos && normalised->size() <= 128,
        where);
    size_t start = 0;
    for (;;) {
        const size_t end = normalised->find('/', start);
        const std::string component = normalised->substr(start, end - start);
        FUZZ_CHECK(!component.empty() && component != "." && !component.starts_with(".."), where);
        for (const char c : component)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 32, where);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    if (split == std::string_view::npos || split > RulesLimit || input.size() < split + 5 ||
        compilesLarge(input.substr(0, split)))
        return 0;
    // Exactly-sized heap copies, so that ASan sees any read past the end.
    const std::string text(input.substr(0, split));
    uint8_t address[4];
    std::memcpy(address, data + split + 1, 4);
    std::string_view nameField = input.substr(split + 5);
    nameField = nameField.substr(0, std::min(nameField.find('\0'), NameLimit));
    const std::string name(nameField);
    uint32_t client = 0;
    std::memcpy(&client, address, 4);

    const ParsedRemapRules parsed = parseRemapRules(text);
    const ReferenceRules expected = referenceParse(text);
    FUZZ_CHECK((parsed.Rules == nullptr) == (expected.ErrorLine != 0),
        "rules " + escapeBytes(text) + " parse: " + (parsed.Rules ? "yes" : "no, " + parsed.Error));
    if (!parsed.Rules) {
        FUZZ_CHECK(parsed.ErrorLine == expected.ErrorLine && !parsed.Error.empty(),
            "rules " + escapeBytes(text) + " fail at line " + std::to_string(parsed.ErrorLine) + ", expected " +
                std::to_string(expected.ErrorLine));
        return 0;
    }
    FUZZ_CHECK(parsed.Rules->Rules.size() == expected.Rules.size(), "rule count of " + escapeBytes(text));
    for (size_t i = 0; i < expected.Rules.size(); ++i)
        FUZZ_CHECK(parsed.Rules->Rules[i].Line == expected.Rules[i].Line, "line of a rule of " + escapeBytes(text));
    if (hasBackReference(expected.Rules))
        return 0;

    const Remapped got = remapName(*parsed.Rules, name, client);
    const ReferenceResult want = referenceRemap(expected.Rules, name, address);
    const std::string where = "rules " + escapeBytes(text) + " on " + escapeBytes(name);
    FUZZ_CHECK(got.Outcome == want.Outcome,
        where + ": outcome " + std::to_string(static_cast<int>(got.Outcome)) + ", expected " +
            std::to_string(static_cast<int>(want.Outcome)));
    FUZZ_CHECK(
        got.Name == want.Name, where + " give " + escapeBytes(got.Name) + ", expected " + escapeBytes(want.Name));
    FUZZ_CHECK(got.Outcome == RemapOutcome::PastBound || got.Applications == want.Applications,
        where + ": " + std::to_string(got.Applications) + " applications, expected " +
            std::to_string(want.Applications));
    FUZZ_CHECK(got.Applications <= RemapApplicationLimit + 1, where + ": the application bound did not hold");
    FUZZ_CHECK(got.Name.size() <= RemapNameLimit, where + ": the name bound did not hold");
    FUZZ_CHECK(got.Outcome == RemapOutcome::Rewritten || got.Name.empty(), where + ": a name without a rewrite");
    if (got.Outcome == RemapOutcome::Rewritten)
        FUZZ_CHECK(got.Name != name, where + ": rewritten to itself");
    if (got.Outcome == RemapOutcome::Rewritten || got.Outcome == RemapOutcome::Unchanged)
        checkServedName(got.Outcome == RemapOutcome::Rewritten ? got.Name : name);
    return 0;
}
