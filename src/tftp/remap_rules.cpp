#include "tftp/remap_rules.h"

#include <algorithm>
#include <clocale>
#include <locale.h>

namespace {

// regcomp and regexec follow the calling thread's locale, and the server
// sets the environment's LC_CTYPE at start: in a UTF-8 locale "." would take
// a whole character and "i" would fold letters beyond ASCII. Each call runs
// in the C locale for the thread, and the thread's own is put back after.
class CLocaleScope {
public:
    CLocaleScope() : Previous(cLocale() != nullptr ? uselocale(cLocale()) : nullptr) {}
    ~CLocaleScope()
    {
        if (Previous != nullptr)
            uselocale(Previous);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    static locale_t cLocale()
    {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        return c;
    }
    locale_t Previous;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The fields of a line up to its comment. A backslash and the byte after it
// stay together, as they are: the expression hands them to regcomp and the
// replacement reads them as escapes. A backslash that ends the line stays
// alone.
std::vector<std::string> splitFields(std::string_view line)
{
    std::vector<std::string> fields;
    bool inField = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '#')
            break;
        if (isBlank(c)) {
            inField = false;
            continue;
        }
        if (!inField)
            fields.emplace_back();
        inField = true;
        fields.back() += c;
        if (c == '\\' && i + 1 < line.size())
            fields.back() += line[++i];
    }
    return fields;
}

// A backslash before a byte with no meaning of its own gives that byte
// (\\, "\ " and \# among them); one that ends the field gives nothing.
std::vector<ReplacementPiece> parseReplacement(std::string_view text)
{
    std::vector<ReplacementPiece> pieces;
    const auto literal = [&pieces](char c) {
        if (pieces.empty() || pieces.back().Part != ReplacementPart::Literal)
            pieces.push_back({ReplacementPart::Literal, 0, {}});
        pieces.back().Text += c;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            literal(text[i]);
            continue;
        }
        if (++i == text.size())
            break;
        const char c = text[i];
        if (c >= '0' && c <= '9')
            pieces.push_back({ReplacementPart::Group, static_cast<uint8_t>(c - '0'), {}});
        else if (c == 'i')
            pieces.push_back({ReplacementPart::ClientDotted, 0, {}});
        else if (c == 'x')
            pieces.push_back({ReplacementPart::ClientHex, 0, {}});
        else if (c == 'U')
            pieces.push_back({ReplacementPart::Upper, 0, {}});
        else if (c == 'L')
            pieces.push_back({ReplacementPart::Lower, 0, {}});
        else if (c == 'E')
            pieces.push_back({ReplacementPart::CaseAsIs, 0, {}});
        else
            literal(c);
    }
    return pieces;
}

bool isOrdinaryByte(char c)
{
    return std::string_view(".[]()*+?{}|^$\\").find(c) == std::string_view::npos;
}

bool isQuantifier(char c)
{
    return c == '*' || c == '+' || c == '?' || c == '{';
}

// The index just past the bracket expression that opens at start, or npos.
size_t pastBracket(std::string_view expression, size_t start)
{
    size_t i = start + 1;
    if (i < expression.size() && expression[i] == '^')
        ++i;
    if (i < expression.size() && expression[i] == ']')
        ++i; // a "]" first is a member
    for (; i < expression.size(); ++i) {
        if (expression[i] == '[' && i + 1 < expression.size() &&
            std::string_view(":.=").find(expression[i + 1]) != std::string_view::npos) {
            const size_t close = expression.find(std::string{expression[i + 1], ']'}, i + 2);
            if (close == std::string_view::npos)
                return close;
            i = close + 1;
        } else if (expression[i] == ']') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The index just past the group that opens at start, or npos.
size_t pastGroup(std::string_view expression, size_t start)
{
    int depth = 0;
    for (size_t i = start; i < expression.size(); ++i) {
        if (expression[i] == '\\') {
            ++i;
        } else if (expression[i] == '[') {
            i = pastBracket(expression, i);
            if (i == std::string_view::npos)
                return i;
            --i;
        } else if (expression[i] == '(') {
            ++depth;
        } else if (expression[i] == ')' && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The longest run of bytes that every match of the expression holds in a
// row, or empty text. Regexec costs a rule about 100 ns even when nothing
// matches; a search for these bytes first costs a tenth, and most rules of
// a file do not match most names. Conservative: only an expression with no
// "|" outside groups has one, only plain bytes and escaped special ones
// count (never a bracket, a group, ".", an anchor or a GNU operator such as
// \w or \<), a byte made optional by "?", "*" or "{", alone or after "+",
// leaves the run, and the first "{" ends the search.
std::string requiredBytes(std::string_view expression)
{
    std::string best;
    std::string run;
    const auto endRun = [&best, &run]() {
        if (run.size() > best.size())
            best = run;
        run.clear();
    };
    for (size_t i = 0; i < expression.size();) {
        const char c = expression[i];
        if (c == '|')
            return {};
        if (isQuantifier(c)) {
            // The quantifiers after one atom leave it required only when
            // all of them are "+" ("a+*" may match no "a").
            bool optional = false;
            bool interval = false;
            for (; i < expression.size() && isQuantifier(expression[i]) && !interval; ++i) {
                optional = optional || expression[i] != '+';
                interval = expression[i] == '{';
            }
            if (optional && !run.empty())
                run.pop_back();
            endRun();
            if (interval)
                return best;
        } else if (c == '\\' && i + 1 < expression.size() && !isOrdinaryByte(expression[i + 1])) {
            run += expression[i + 1];
            i += 2;
        } else if (c == '[' || c == '(') {
            endRun();
            i = c == '[' ? pastBracket(expression, i) : pastGroup(expression, i);
            if (i == std::string_view::npos)
                return {};
        } else if (c == '\\' || !isOrdinaryByte(c)) {
            endRun();
            i += c == '\\' ? 2 : 1;
        } else {
            run += c;
            ++i;
        }
    }
    endRun();
    return best;
}

bool holdsRequiredBytes(const RemapRule& rule, std::string_view name)
{
    if (!rule.IgnoreCase)
        return name.find(rule.Required) != std::string_view::npos;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(name.begin(), name.end(), rule.Required.begin(), rule.Required.end(),
               [&lower](char a, char b) { return lower(a) == lower(b); }) != name.end();
}

// The operation's letters into the rule; the error text, or empty.
std::string parseOperation(std::string_view operation, RemapRule& rule, bool& ignoreCase)
{
    for (const char letter : operation) {
        switch (letter) {
        case 'r':
            rule.Replace = true;
            break;
        case 'g':
            rule.Repeat = true;
            break;
        case 'i':
            ignoreCase = true;
            break;
        case 'e':
            rule.End = true;
            break;
        case 's':
            rule.Restart = true;
            break;
        case 'a':
            rule.Refuse = true;
            break;
        case '~':
            rule.Invert = true;
            break;
        // Only read requests over IPv4 reach the rules: G and 4 always
        // hold, P and 6 never.
        case 'G':
        case '4':
            break;
        case 'P':
        case '6':
            rule.Applies = false;
            break;
        default:
            return "the operation \"" + std::string(operation) + "\" holds the unknown letter \"" +
                std::string(1, letter) + "\"";
        }
    }
    if (rule.Replace && rule.Invert)
        return "the operation \"" + std::string(operation) + "\" holds both \"~\" and \"r\"";
    return {};
}

// The rule of one line's fields (an operation and an expression at least);
// the error text, or empty.
std::string parseRule(const std::vector<std::string>& fields, RemapRule& rule)
{
    bool ignoreCase = false;
    std::string error = parseOperation(fields[0], rule, ignoreCase);
    if (!error.empty())
        return error;
    if (fields.size() < 2)
        return "the operation \"" + fields[0] + "\" has no regular expression after it";
    rule.Regex.reset(new regex_t);
    const int compiled = regcomp(rule.Regex.get(), fields[1].c_str(), REG_EXTENDED | (ignoreCase ? REG_ICASE : 0));
    if (compiled != 0) {
        char text[256];
        regerror(compiled, rule.Regex.get(), text, sizeof text);
        // regcomp leaves nothing for regfree after a failure.
        delete rule.Regex.release();
        return "the regular expression \"" + fields[1] + "\" does not compile: " + text;
    }
    if (rule.Replace && fields.size() > 2)
        rule.Replacement = parseReplacement(fields[2]);
    rule.Required = requiredBytes(fields[1]);
    rule.IgnoreCase = ignoreCase;
    return {};
}

enum class LetterCase : uint8_t { AsIs, Upper, Lower };

void appendCased(std::string& out, std::string_view bytes, LetterCase letterCase)
{
    for (char c : bytes) {
        if (letterCase == LetterCase::Upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (letterCase == LetterCase::Lower && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        out += c;
    }
}

std::string dottedQuad(uint32_t address)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
        std::to_string(bytes[3]);
}

std::string upperHex(uint32_t address)
{
    static const char digits[] = "0123456789ABCDEF";
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    std::string hex;
    for (int i = 0; i < 4; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

constexpr size_t MatchSlots = 10; // \0 to \9

// The bytes of name are matched as they are, zero bytes included.
bool matches(const RemapRule& rule, const std::string& name, regmatch_t (&match)[MatchSlots])
{
    if (!rule.Required.empty() && !holdsRequiredBytes(rule, name))
        return false;
    match[0].rm_so = 0;
    match[0].rm_eo = static_cast<regoff_t>(name.size());
    return regexec(rule.Regex.get(), name.c_str(), MatchSlots, match, REG_STARTEND) == 0;
}

// The name with its match replaced.
std::string replaceMatch(
    const RemapRule& rule, const std::string& name, const regmatch_t (&match)[MatchSlots], uint32_t clientAddress)
{
    std::string out(name, 0, static_cast<size_t>(match[0].rm_so));
    LetterCase letterCase = LetterCase::AsIs;
    for (const ReplacementPiece& piece : rule.Replacement) {
        switch (piece.Part) {
        case ReplacementPart::Literal:
            appendCased(out, piece.Text, letterCase);
            break;
        case ReplacementPart::Group: {
            const regmatch_t& group = match[piece.Group];
            if (group.rm_so >= 0 && group.rm_eo >= group.rm_so)
                appendCased(out,
                    std::string_view(name).substr(
                        static_cast<size_t>(group.rm_so), static_cast<size_t>(group.rm_eo - group.rm_so)),
                    letterCase);
            break;
        }
        case ReplacementPart::ClientDotted:
            appendCased(out, dottedQuad(clientAddress), letterCase);
            break;
        case ReplacementPart::ClientHex:
            appendCased(out, upperHex(clientAddress), letterCase);
            break;
        case ReplacementPart::Upper:
            letterCase = LetterCase::Upper;
            break;
        case ReplacementPart::Lower:
            letterCase = LetterCase::Lower;
            break;
        case ReplacementPart::CaseAsIs:
            letterCase = LetterCase::AsIs;
            break;
        }
    }
    out.append(name, static_cast<size_t>(match[0].rm_eo));
    return out;
}

} // namespace

void RegexFree::operator()(regex_t* regex) const
{
    regfree(regex);
    delete regex;
}

ParsedRemapRules parseRemapRules(std::string_view text)
{
    const CLocaleScope locale;
    auto rules = std::make_shared<RemapRules>();
    ParsedRemapRules parsed;
    uint32_t number = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        std::string error;
        RemapRule rule;
        if (line.find('\0') != std::string_view::npos) {
            error = "the line holds a zero byte";
        } else {
            const std::vector<std::string> fields = splitFields(line);
            if (fields.empty())
                continue;
            error = parseRule(fields, rule);
        }
        if (!error.empty()) {
            parsed.ErrorLine = number;
            parsed.Error = std::move(error);
            return parsed;
        }
        rule.Line = number;
        rules->Rules.push_back(std::move(rule));
    }
    parsed.Rules = std::move(rules);
    return parsed;
}

Remapped remapName(const RemapRules& rules, std::string_view name, uint32_t clientAddress)
{
    Remapped result;
    if (name.size() > RemapNameLimit) {
        result.Outcome = RemapOutcome::PastBound;
        return result;
    }
    const CLocaleScope locale;
    std::string current(name);
    regmatch_t match[MatchSlots];
    const auto pastBound = [&result]() {
        result.Outcome = RemapOutcome::PastBound;
        result.Name.clear();
        return result;
    };
    for (size_t index = 0; index < rules.Rules.size();) {
        const RemapRule& rule = rules.Rules[index];
        if (!rule.Applies || matches(rule, current, match) == rule.Invert) {
            ++index;
            continue;
        }
        if (++result.Applications > RemapApplicationLimit)
            return pastBound();
        if (rule.Refuse) {
            result.Outcome = RemapOutcome::Refused;
            return result;
        }
        if (rule.Replace) {
            current = replaceMatch(rule, current, match, clientAddress);
            if (current.size() > RemapNameLimit)
                return pastBound();
            while (rule.Repeat && matches(rule, current, match)) {
                if (++result.Applications > RemapApplicationLimit)
                    return pastBound();
                current = replaceMatch(rule, current, match, clientAddress);
                if (current.size() > RemapNameLimit)
                    return pastBound();
            }
        }
        if (rule.End)
            break;
        index = rule.Restart ? 0 : index + 1;
    }
    if (current != name) {
        result.Outcome = RemapOutcome::Rewritten;
        result.Name = std::move(current);
    }
    return result;
}
