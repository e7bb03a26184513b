/*
 * Reads JSON text into a tree of JsonValue in one forward pass by recursive descent, and reports
 * the first fault with its line and column. parse_value() builds a Parser, whose cursor moves over
 * the bytes while each nested container calls back into the value reader. Finished elements wait
 * on two stacks shared by all levels until their container closes and takes them. A fault is
 * recorded once as a message and a byte index, then carried up by false returns, and error_at
 * turns the index into a position. Memory is counted along the way, so a budget can stop the
 * reading. parse() adds the check that nothing but white space follows the value.
 */
#include "host/json/reader.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/json/utf8.hpp"

namespace tavrok::host::json {

namespace {

// Error texts of the reader.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
// A fmt pattern rather than a finished text: within_budget fills in the budget.
constexpr std::string_view kMemoryBudget = "JSON value takes more than {} bytes of memory";

// Bytes that end the plain run of a string: the quote, the backslash, control bytes and every
// non-ASCII byte (which needs UTF-8 validation).
constexpr std::array<bool, 256> kStringSpecial = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 0x80; c < 0x100; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

// Expects a code point up to 0x10FFFF that is no surrogate; parse_escape refuses or combines
// surrogates before it calls this. For example 0x20AC takes the three-byte branch and gives E2 82
// AC.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // No digit has a negative value, so read_hex4 can test the sign alone.
    return -1;
}

// Converts a number literal that the reader has already checked. Returns false when its magnitude is
// beyond the double range; an underflow reads as zero of the same sign.
bool parse_double(const char* literal, std::size_t length, double& value) {
#if defined(_LIBCPP_VERSION)
    // libc++ has no floating-point from_chars; strtod_l with the C locale reads the same syntax.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod needs a terminated string, while the literal is a slice in the middle of the text.
    const std::string copy(literal, length);
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // be taken for a new one.
    errno = 0;
    value = strtod_l(copy.c_str(), nullptr, c_locale);
    // ERANGE is raised for underflow as well as overflow. Overflow gives an infinite value and
    // underflow one near zero, so comparing with 1.0 separates the two.
    return !(errno == ERANGE && std::abs(value) > 1.0);
#else
    auto [ptr, ec] = std::from_chars(literal, literal + length, value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone on a range error: tell overflow from underflow.
        const std::string copy(literal, length);
        value = std::strtod(copy.c_str(), nullptr);
        // Only out-of-range literals get here, so a small magnitude means underflow, which is
        // accepted, and a large one overflow.
        return std::abs(value) <= 1.0;
    }
    return true;
#endif
}

// A fault found while reading: the message and the index that positions it (the number of bytes
// examined, so the column includes the last byte looked at).
struct Fault {
    // Views one of the constants above, so it needs no storage; it is empty when `owned` carries
    // the text.
    std::string_view message;
    std::size_t index;
    std::string owned;  // for observer messages
};

// Holds the state of a single reading. The cursor, the byte count and the fault are not reset, so
// each text needs a new Parser, and the text must outlive it because only a pointer to it is
// stored. The parse methods return false once a fault is recorded, and their callers must return
// at once without touching the cursor, or the fault could be overwritten.
class Parser {
public:
    Parser(std::string_view text, TopLevelObserver* observer, std::size_t memory_budget)
        : data_(reinterpret_cast<const unsigned char*>(text.data())),
          size_(text.size()),
          observer_(observer),
          memory_budget_(memory_budget) {}

    // Depth 0 lies outside all containers. The outermost array or object therefore runs at depth
    // 1, which is the value that decides whether the observer is called.
    bool parse_top(JsonValue& out) { return parse_value(out, 0); }

    const Fault& fault() const { return fault_; }

private:
    // error(): positioned after the bytes consumed; peek_error(): also counts the byte at the cursor.
    bool error(std::string_view message) {
        // For callers that have already moved past the offending byte.
        fault_ = {message, pos_, {}};
        return false;
    }
    bool peek_error(std::string_view message) {
        // At the end of the text there is no byte to add. In "[1 2]" the cursor stands at index 3
        // on the 2, so the index becomes 4 and the reported column is 4.
        fault_ = {message, pos_ < size_ ? pos_ + 1 : size_, {}};
        return false;
    }
    bool observer_error(std::string message) {
        // The view stays empty and the text moves into the fault, since it is built at run time
        // and would otherwise be gone when the caller returns. Budget faults take this way too.
        fault_ = {{}, pos_, std::move(message)};
        return false;
    }

    // The memory held: finished containers and strings, and the working stacks.
    std::size_t held() const {
        // Capacity is counted instead of size, because reserved slots take memory even when empty.
        // Heap memory owned by the waiting elements is already in kept_.
        return kept_ + item_stack_.capacity() * sizeof(JsonValue) +
               member_stack_.capacity() * sizeof(JsonMember);
    }
    // Whether `more` bytes fit the budget beside what is held; fails the reading when not.
    bool within_budget(std::size_t more = 0) {
        if (memory_budget_ == kUnboundedTree) return true;
        const std::size_t now = held();
        // The first test guards the subtraction: if the held bytes were already above the budget,
        // the unsigned difference would wrap to a huge number and let everything through.
        if (now <= memory_budget_ && more <= memory_budget_ - now) return true;
        return observer_error(fmt::format(kMemoryBudget, memory_budget_));
    }
    // Whether one more element fits `stack`: a full stack moves to one twice its size, and both
    // are held while it moves.
    template <typename Stack>
    bool room_to_push(const Stack& stack) {
        // A push into spare capacity allocates nothing, and held() has counted that room already.
        if (stack.size() < stack.capacity()) return true;
        // A full stack of 16 asks for 32 more slots beside the 16 already counted. The lower bound
        // of 1 covers a stack without capacity, where doubling would ask for nothing.
        return within_budget(std::max<std::size_t>(2 * stack.capacity(), 1) *
                             sizeof(typename Stack::value_type));
    }
    // A finished string: its heap buffer, when it has one, is held from now on.
    bool keep_string(const std::string& text) {
        // Short strings live inside the std::string object, whose size is part of the JsonValue or
        // JsonMember that holds it, so counting them here would count them twice.
        if (text.capacity() <= kInlineStringCapacity) return true;
        // The extra byte is the terminating zero that std::string stores beyond its capacity.
        if (!within_budget(text.capacity() + 1)) return false;
        kept_ += text.capacity() + 1;
        return true;
    }

    // Skips white space; returns the next byte or -1 at the end.
    int skip_whitespace() {
        while (pos_ < size_) {
            const unsigned char c = data_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++pos_;
        }
        // Bytes are returned as 0 to 255, so -1 cannot be confused with one, not even with 0xFF.
        return -1;
    }

    // Picks the reader from the first byte after white space, as that byte alone decides the type
    // of a JSON value. `depth` is the number of containers already open around this value.
    bool parse_value(JsonValue& out, int depth) {
        const int c = skip_whitespace();
        if (c < 0) return peek_error(kEofValue);
        // Taken after the white space, so the span starts at the value's own first byte.
        const std::size_t begin = pos_;
        bool ok;
        switch (c) {
            case 'n':
                ok = parse_ident("null");
                if (ok) out = JsonValue::null();
                break;
            case 't':
                ok = parse_ident("true");
                if (ok) out = JsonValue::boolean(true);
                break;
            case 'f':
                ok = parse_ident("false");
                if (ok) out = JsonValue::boolean(false);
                break;
            case '"':
                // parse_string expects the cursor behind the opening quote, whereas the array,
                // object and number readers start on their first byte.
                ++pos_;
                // The string is decoded straight into the value, so no temporary has to be moved
                // or copied.
                ok = parse_string(out.emplace_string()) && keep_string(out.as_string());
                break;
            case '[':
                ok = parse_array(out, depth);
                break;
            case '{':
                ok = parse_object(out, depth);
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    ok = parse_number(out);
                } else {
                    return peek_error(kExpectedValue);
                }
        }
        // The cursor now stands one past the last byte of the value, so the span is half-open.
        // parse() hands its end to check_trailing.
        if (ok) out.set_span(begin, pos_);
        return ok;
    }

    // Checks only the letters of the word. In "nullx" it succeeds after the second l, and the x is
    // then met by whoever looks for a comma, a closing bracket or the end of the text.
    bool parse_ident(std::string_view word) {
        ++pos_;  // the first letter was matched by the caller
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (pos_ >= size_) return error(kEofValue);
            // The cursor moves before the comparison, so the reported position includes the letter
            // that did not match.
            if (data_[pos_++] != static_cast<unsigned char>(word[i])) return error(kExpectedIdent);
        }
        return true;
    }

    // Walks the literal once to check its syntax while adding up the integer part. Plain integers
    // that fit 64 bits are built exactly from that sum; the rest are converted from the text as
    // doubles.
    bool parse_number(JsonValue& out) {
        const std::size_t start = pos_;
        bool negative = false;
        if (data_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        if (pos_ >= size_) return error(kEofValue);
        // The caller guarantees only that the first byte is a minus or a digit, so after a minus
        // this byte can be anything and must be tested.
        const unsigned char first = data_[pos_++];
        if (first < '0' || first > '9') return error(kInvalidNumber);

        std::uint64_t significand = first - '0';
        bool overflow = false;
        if (first == '0') {
            // Only one leading zero.
            if (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') return peek_error(kInvalidNumber);
        } else {
            while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
                const unsigned digit = data_[pos_] - '0';
                if (!overflow) {
                    // Tests whether significand * 10 + digit would pass UINT64_MAX before
                    // computing it. With 1844674407370955161 the next digit 5 still fits, giving
                    // exactly the maximum 18446744073709551615, while 6 sets the overflow flag.
                    if (significand > (UINT64_MAX - digit) / 10) {
                        overflow = true;
                    } else {
                        significand = significand * 10 + digit;
                    }
                }
                // Digits are still consumed after an overflow, since parse_double later needs the
                // full literal.
                ++pos_;
            }
        }

        // An integer too large for 64 bits is not a fault: it becomes a double and may lose
        // precision.
        bool is_float = overflow;
        if (pos_ < size_ && data_[pos_] == '.') {
            is_float = true;
            ++pos_;
            bool digit_seen = false;
            while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
                ++pos_;
                digit_seen = true;
            }
            // At least one digit must follow the point, so "1." fails. The two messages separate a
            // text that stops here from one that goes on with another byte.
            if (!digit_seen) return pos_ < size_ ? peek_error(kInvalidNumber) : peek_error(kEofValue);
        }
        if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
            if (pos_ >= size_) return error(kEofValue);
            // The exponent needs one digit after its optional sign; "1e" and "1e+" fail.
            const unsigned char e = data_[pos_++];
            if (e < '0' || e > '9') return error(kInvalidNumber);
            while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') ++pos_;
        }

        if (!is_float) {
            if (!negative) {
                out = JsonValue::unsigned_integer(significand);
                return true;
            }
            // "-0" and magnitudes beyond the signed range read as floating point.
            if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
                // The negation is done in unsigned arithmetic, which wraps without overflow. A
                // magnitude of 5 becomes 2^64 - 5, which converts to -5, and 2^63 becomes the
                // lowest int64_t, a value that negating a signed number could not reach.
                out = JsonValue::signed_integer(static_cast<std::int64_t>(0 - significand));
                return true;
            }
        }

        double value = 0;
        // The slice starts at `start`, so it includes the minus sign, and "-0" keeps its sign as a
        // double.
        if (!parse_double(reinterpret_cast<const char*>(data_ + start), pos_ - start, value)) {
            return error(kNumberOutOfRange);
        }
        out = JsonValue::floating(value);
        return true;
    }

    // Moves the cursor over plain string bytes, eight at a time while eight remain: a word is
    // plain when none of its bytes is a quote, a backslash, a control byte or a non-ASCII byte.
    // The lowest flagged byte of the word is always a real one, so the cursor stops exactly there.
    void skip_plain_run() {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
        static_assert(std::endian::native == std::endian::little, "the first byte is the word's lowest");
        // The subtraction cannot wrap, because the cursor never passes the end of the text.
        while (size_ - pos_ >= 8) {
            std::uint64_t word;
            // Copied by memcpy because the cursor may stand at any address, where reading a
            // uint64_t directly would break alignment and aliasing rules.
            std::memcpy(&word, data_ + pos_, sizeof word);
            // XOR turns each byte equal to the quote into zero, which reduces the search for a
            // quote to a search for a zero byte.
            const std::uint64_t quote = word ^ (kOnes * '"');
            const std::uint64_t backslash = word ^ (kOnes * '\\');
            // Each term leaves its mark in the top bit of a byte. The word itself marks bytes from
            // 0x80 up, subtracting 0x20 marks those below 0x20, and subtracting 1 marks zeros in
            // the two XORed words. A borrow can falsely mark a byte only above one that is truly
            // marked, so the lowest mark can be relied on.
            const std::uint64_t flagged = (word | ((word - kOnes * 0x20) & ~word) |
                                           ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) &
                                          kHighs;
            if (flagged != 0) {
                // The marks are top bits, so dividing by 8 gives the byte number: a mark in byte 3
                // is bit 31, and 31 / 8 is 3.
                pos_ += static_cast<std::size_t>(__builtin_ctzll(flagged)) / 8;
                return;
            }
            pos_ += 8;
        }
        while (pos_ < size_ && !kStringSpecial[data_[pos_]]) ++pos_;
    }

    // Reads a string after its opening quote, up to and including the closing quote.
    bool parse_string(std::string& out) {
        // Each turn copies a whole plain run and then deals with the single byte that ended it:
        // the closing quote, an escape, a fault or a non-ASCII sequence. The run may be empty, as
        // between two escapes.
        while (true) {
            const std::size_t run_start = pos_;
            skip_plain_run();
            out.append(reinterpret_cast<const char*>(data_ + run_start), pos_ - run_start);
            if (pos_ >= size_) return error(kEofString);
            const unsigned char c = data_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                ++pos_;
                if (!parse_escape(out)) return false;
                continue;
            }
            if (c < 0x20) {
                ++pos_;
                return error(kControlCharacter);
            }
            // Quote, backslash and control bytes are handled above, so this byte is 0x80 or
            // higher. The remaining size is passed along so that a sequence cut off by the end of
            // the text counts as ill-formed.
            const std::size_t length = utf8_sequence_length(data_ + pos_, size_ - pos_);
            if (length == 0) {
                ++pos_;
                return error(kInvalidCodePoint);
            }
            out.append(reinterpret_cast<const char*>(data_ + pos_), length);
            pos_ += length;
        }
    }

    // Four hexadecimal digits after "\u".
    bool read_hex4(std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= size_) return error(kEofString);
            const int digit = hex_digit(data_[pos_++]);
            // The bad byte has been consumed and is counted in the position. The cursor may have
            // passed a closing quote here, which does no harm because the reading stops.
            if (digit < 0) return error(kUnexpectedEndOfHexEscape);
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    bool parse_escape(std::string& out) {
        // The cursor stands behind the backslash. One decoded character is appended to `out`, and
        // the cursor ends behind the whole escape.
        if (pos_ >= size_) return error(kEofString);
        const unsigned char c = data_[pos_++];
        switch (c) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                return error(kInvalidEscape);
        }
        std::uint32_t unit;
        if (!read_hex4(unit)) return false;
        // A low surrogate can only be the second half of a pair, so one that comes first is
        // refused.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return error(kInvalidCodePoint);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate must be followed by the escape of its low half.
            if (pos_ >= size_) return error(kEofString);
            if (data_[pos_] != '\\') return peek_error(kLoneLeadingSurrogate);
            ++pos_;
            if (pos_ >= size_) return error(kEofString);
            if (data_[pos_] != 'u') return peek_error(kLoneLeadingSurrogate);
            ++pos_;
            std::uint32_t low;
            if (!read_hex4(low)) return false;
            // The second escape was well-formed hexadecimal but not a low half, so the position
            // lies after its four digits.
            if (low < 0xDC00 || low > 0xDFFF) return error(kLoneLeadingSurrogate);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        return true;
    }

    // Raises the caller's own copy of the depth, so leaving a container needs no matching
    // decrement. The bracket is not consumed yet, hence peek_error to include it in the position.
    bool enter(int& depth) {
        if (++depth > kMaxNesting) return peek_error(kRecursionLimit);
        return true;
    }

    // Elements and members are gathered on stacks shared by the whole parse and moved into an
    // exactly sized vector when their container closes: one allocation per container.
    bool parse_array(JsonValue& out, int depth) {
        if (!enter(depth)) return false;
        ++pos_;
        if (item_stack_.capacity() == 0) item_stack_.reserve(kFirstStackRoom);
        // Elements from this index up belong to this array, and those below to arrays still open
        // around it. In "[1,[2,3]]" the inner array starts at base 1, takes two elements and
        // shrinks the stack back to 1 before the outer array pushes it.
        const std::size_t base = item_stack_.size();
        const bool top = depth == 1 && observer_ != nullptr;
        bool first = true;
        while (true) {
            int c = skip_whitespace();
            if (c < 0) return peek_error(kEofList);
            if (c == ']') {
                ++pos_;
                const std::size_t count = item_stack_.size() - base;
                // Asked for before the vector is built, because the stack and the new block exist
                // at the same time while the elements move.
                if (!within_budget(count * sizeof(JsonValue))) return false;
                kept_ += count * sizeof(JsonValue);
                out = JsonValue::array(
                    std::vector<JsonValue>(std::make_move_iterator(item_stack_.begin() + base),
                                           std::make_move_iterator(item_stack_.end())));
                // Drops the moved-from elements but keeps the capacity, so later arrays reuse the
                // room.
                item_stack_.resize(base);
                return true;
            }
            if (!first) {
                if (c != ',') return peek_error(kExpectedListCommaOrEnd);
                ++pos_;
                c = skip_whitespace();
                // If the text ends after the comma, this test does not match and parse_value
                // reports the missing value.
                if (c == ']') return peek_error(kTrailingComma);
            }
            // A local value and not a slot on the stack: reading it may push nested elements and
            // move the stack's storage, which would invalidate a reference into it.
            JsonValue item;
            if (!parse_value(item, depth)) return false;
            if (first && top) {
                // Called before the comma or bracket after the element is looked at, so a fault
                // from the observer comes ahead of a syntax fault further on.
                std::string message = observer_->on_first_element(item);
                if (!message.empty()) return observer_error(std::move(message));
            }
            if (!room_to_push(item_stack_)) return false;
            item_stack_.push_back(std::move(item));
            first = false;
        }
    }

    bool parse_object(JsonValue& out, int depth) {
        if (!enter(depth)) return false;
        ++pos_;
        // Room for the members of a small message at once, rather than regrowing member by member.
        if (member_stack_.capacity() == 0) member_stack_.reserve(kFirstStackRoom);
        const std::size_t base = member_stack_.size();
        const bool top = depth == 1 && observer_ != nullptr;
        bool first = true;
        while (true) {
            int c = skip_whitespace();
            if (c < 0) return peek_error(kEofObject);
            if (c == '}') {
                ++pos_;
                // Works as in parse_array, with a separate stack, so an object inside an array
                // does not disturb that array's base.
                const std::size_t count = member_stack_.size() - base;
                if (!within_budget(count * sizeof(JsonMember))) return false;
                kept_ += count * sizeof(JsonMember);
                out = JsonValue::object(
                    std::vector<JsonMember>(std::make_move_iterator(member_stack_.begin() + base),
                                            std::make_move_iterator(member_stack_.end())));
                member_stack_.resize(base);
                return true;
            }
            if (!first) {
                if (c != ',') return peek_error(kExpectedObjectCommaOrEnd);
                ++pos_;
                c = skip_whitespace();
                if (c == '}') return peek_error(kTrailingComma);
            }
            // Reached only after a comma, since an end of text before that was reported at the top
            // of the loop.
            if (c < 0) return peek_error(kEofValue);
            if (c != '"') return peek_error(kKeyMustBeString);
            ++pos_;
            JsonMember member;
            if (!parse_string(member.key) || !keep_string(member.key)) return false;
            // One past the closing quote of the key, as parse_string has consumed it.
            member.key_end = pos_;
            if (top) {
                // The key is reported before the colon is checked, so a rejected key wins over a
                // missing colon.
                std::string message = observer_->on_key(member.key);
                if (!message.empty()) return observer_error(std::move(message));
            }
            c = skip_whitespace();
            if (c < 0) return peek_error(kEofObject);
            if (c != ':') return peek_error(kExpectedColon);
            ++pos_;
            if (!parse_value(member.value, depth)) return false;
            if (top) {
                // Must come before the member is moved onto the stack, which would leave the key
                // and value passed here emptied.
                std::string message = observer_->on_member(member.key, member.value);
                if (!message.empty()) return observer_error(std::move(message));
            }
            if (!room_to_push(member_stack_)) return false;
            // Members keep document order, and a repeated key is kept as a further member, not
            // merged.
            member_stack_.push_back(std::move(member));
            first = false;
        }
    }

    static constexpr std::size_t kFirstStackRoom = 16;
    // What a string holds without a heap buffer of its own.
    static inline const std::size_t kInlineStringCapacity = std::string().capacity();

    const unsigned char* data_;
    std::size_t size_;
    // The next byte to read; it stays between 0 and size_.
    std::size_t pos_ = 0;
    TopLevelObserver* observer_;
    const std::size_t memory_budget_;
    // Bytes of the finished containers and strings.
    std::size_t kept_ = 0;
    // Meaningful only after a parse method has returned false.
    Fault fault_{};
    std::vector<JsonValue> item_stack_;
    std::vector<JsonMember> member_stack_;
};

}  // namespace

JsonError error_at(std::string_view text, std::size_t index, std::string message) {
    // Keeps the loop below inside the text when the index lies past its end.
    if (index > text.size()) index = text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonError{std::move(message), line, index - line_start};
}

std::expected<JsonValue, JsonError> parse_value(std::string_view text, TopLevelObserver* observer,
                                                std::size_t memory_budget) {
    Parser parser(text, observer, memory_budget);
    JsonValue value;
    if (!parser.parse_top(value)) {
        const Fault& fault = parser.fault();
        // The message is copied into a string of its own, as the Parser and its fault end with
        // this function.
        std::string message = fault.owned.empty() ? std::string(fault.message) : fault.owned;
        return std::unexpected(error_at(text, fault.index, std::move(message)));
    }
    return value;
}

std::expected<void, JsonError> check_trailing(std::string_view text, std::size_t offset) {
    for (std::size_t i = offset; i < text.size(); ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            // i + 1 counts the offending byte itself, the same convention as peek_error.
            return std::unexpected(error_at(text, i + 1, std::string(kTrailingCharacters)));
        }
    }
    return {};
}

std::expected<JsonValue, JsonError> parse(std::string_view text) {
    auto value = parse_value(text);
    if (!value) return value;
    // Runs only after a successful read, since the offset comes from the span set on the value.
    if (auto trailing = check_trailing(text, value->end()); !trailing)
        return std::unexpected(trailing.error());
    return value;
}

}  // namespace tavrok::host::json
