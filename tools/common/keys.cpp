// Key options, key files and loading keys into the reader.
#include "common/keys.h"

#include <array>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <vector>

#include "common/connection.h"
#include "common/failure.h"
#include "common/platform.h"
#include "common/registry.h"
#include "icrw/icrw.h"
#include "protocol/access.h"

namespace icrw::tool {

namespace {

constexpr std::size_t kKeyFileLimit = 64u << 10;

// Any mode other than kKeyB is named key A, the same split that Keys::key uses to pick its table.
const char* mode_name(int32_t mode) { return mode == kKeyB ? "key B" : "key A"; }

// A 1024-byte file that is not all printable text is a card image.
bool looks_like_image(const std::string& contents) {
    // The size decides first: a file of any other length is parsed as text whatever its bytes are.
    // At exactly this size, one byte that is neither printable ASCII nor tab, CR or LF makes it an
    // image.
    if (contents.size() != kCardImageSize) return false;
    for (unsigned char c : contents)
        if (c != '\n' && c != '\r' && c != '\t' && (c < 0x20 || c > 0x7E)) return true;
    return false;
}

std::string key_argument(const std::string& text, const std::string& what) {
    return secret_hex_argument(text, what, kKeyHexSize);
}

// A lone "-" becomes nullopt, the same state as a sector without a line, so Keys::key reports no
// key for it and the hints count it as missing.
std::optional<std::string> key_file_field(const std::string& field, const std::string& where) {
    if (field == "-") return std::nullopt;
    return key_argument(field, where);
}

std::string trimmed_line(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

}  // namespace

const char* const kKeyOnCommandLine =
    "a key on the command line is refused, since every user of this machine can read it there: "
    "give it with --key - (standard input), --keys FILE, ICRW_KEY or ICRW_KEYS";

const char* const kTrailerOnCommandLine =
    "a trailer on the command line is refused, since every user of this machine can read it there: "
    "give - to read it from standard input, or a file only you may read (chmod 600)";

// The check of --key returns empty text for "-" and the refusal for anything else, so a key typed
// as the option's value is turned down before Keys::resolve sees it.
void add_key_options(Command& command, KeyOptions& k, const std::string& what, bool key_b_option) {
    command.option("--key", k.key, "read the key for " + what + " from standard input: 12 hex digits, not echoed on a terminal")
        .type_name("-")
        .check([](const std::string& t) { return t == "-" ? std::string() : kKeyOnCommandLine; });
    command.option("--keys", k.keys_file, "a key file only you may read: the keys of each sector (text, or a 1024-byte dump)")
        .type_name("FILE")
        .check(not_empty("a file name"));
    if (key_b_option) command.flag("--key-b", k.key_b, "authenticate with key B instead of key A");
}

// Tries the image form first, then reads text line by line. The line "3 A0A1A2A3A4A5 - # door"
// loses its comment, splits into three words, sets key A of sector 3 and leaves its key B empty.
// Sectors without a line stay without keys; the first bad line throws, so no partly read table is
// returned.
KeyFile parse_key_file(const std::string& contents, const std::string& name) {
    if (looks_like_image(contents)) return keys_of_image({contents.begin(), contents.end()});
    KeyFile keys;
    std::istringstream in(contents);
    std::string line;
    std::array<bool, kSectors> seen{};
    for (int number = 1; std::getline(in, line); ++number) {
        // The comment goes before the split, so a line holding only a comment yields no words and
        // is skipped. It still counts in the line number, because the loop header advances that.
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (w.empty()) continue;
        const std::string where = name + " line " + std::to_string(number);
        const std::string at = where + ": ";
        if (w.size() != 3)
            usage_failure(where + ": a line is a sector number, key A and key B (- for an unknown key)");
        // At most two characters, all digits, keeps atoi within range. "07" is sector 7, "+3"
        // turns into -1, and "16" passes here but fails the range test below, which must come
        // before the index into seen.
        const bool digits = w[0].size() <= 2 && w[0].find_first_not_of("0123456789") == std::string::npos;
        const int sector = digits ? std::atoi(w[0].c_str()) : -1;
        if (sector < 0 || sector >= kSectors) usage_failure(where + ": a sector is a number from 0 to 15");
        // The test is on the number, not the text, so "3" and "03" count as the same sector.
        // Without it the later line would silently replace the earlier keys.
        if (seen[static_cast<std::size_t>(sector)])
            usage_failure(where + ": sector " + w[0] + " is given twice");
        seen[static_cast<std::size_t>(sector)] = true;
        keys.a[static_cast<std::size_t>(sector)] = key_file_field(w[1], at + "key A");
        keys.b[static_cast<std::size_t>(sector)] = key_file_field(w[2], at + "key B");
    }
    return keys;
}

// Takes both keys of every sector from its trailer block, so no sector is left without a key. The
// image must reach to the end of the last trailer, as its length is not checked here;
// parse_key_file passes only images of kCardImageSize bytes.
KeyFile keys_of_image(const std::vector<uint8_t>& image) {
    KeyFile keys;
    for (int32_t s = 0; s < kSectors; ++s) {
        const uint8_t* trailer = image.data() + static_cast<std::size_t>(trailer_of(s)) * kBlockSize;
        keys.a[static_cast<std::size_t>(s)] = hex_of(trailer + protocol::kKeyAOffset, protocol::kKeySize);
        keys.b[static_cast<std::size_t>(s)] = hex_of(trailer + protocol::kKeyBOffset, protocol::kKeySize);
    }
    return keys;
}

std::vector<uint8_t> read_secret_file(const std::string& path, const char* what, std::size_t limit,
                                      const char* on_command_line) {
    std::vector<uint8_t> bytes;
    const std::string the = std::string("the ") + what + " ";
    // Each refusal throws through usage_failure, which does not return, so no case runs into the
    // next. Only unreadable leaves the switch, for the general message at the end.
    switch (read_whole_file(path, limit, true, bytes)) {
        case FileRead::ok: return bytes;
        case FileRead::missing:
            // A key typed where its file belongs is still a key.
            if (looks_like_key(path)) usage_failure(on_command_line);
            usage_failure("cannot read " + the + path + ": no such file");
        case FileRead::not_regular: usage_failure(the + path + " is not a regular file");
        case FileRead::shared:
            usage_failure(the + path + " may be read by other users: make it yours alone with chmod 600 " + path);
        case FileRead::too_large: usage_failure(the + path + " is too large");
        case FileRead::unreadable: break;
    }
    usage_failure("cannot read " + the + path);
}

// Only blanks and a carriage return at the end are dropped, so input with CRLF line ends still
// yields a bare key; leading blanks stay in the text.
std::string read_secret_input(const char* prompt, const std::string& what) {
    std::string line;
    if (!read_secret_line(line, prompt)) usage_failure("no " + what + " on standard input");
    return trimmed_line(line);
}

// Picks one source in a fixed order: --key -, then --keys, then ICRW_KEY, then ICRW_KEYS. A key
// from standard input wins over a key file, which is then not opened, and the environment counts
// only when neither option gave anything. With no source at all the result is valid but holds no
// keys, and key() returns nullopt for each sector.
Keys Keys::resolve(const KeyOptions& options, bool stdin_free) {
    Keys k;
    k.mode_ = options.key_b ? kKeyB : kKeyA;
    std::string single;
    if (options.key == "-") {
        if (!stdin_free) usage_failure("--key - cannot read standard input here: it holds the commands");
        single = key_argument(read_secret_input("key (12 hex digits, not shown): ", "key"),
                              "the key on standard input");
        k.source_ = "the key on standard input";
    } else if (!options.key.empty()) {
        // The check on --key refuses such text while the options are parsed; this line keeps the
        // rule for KeyOptions filled in any other way.
        usage_failure(kKeyOnCommandLine);
    }
    std::string file = options.keys_file;
    const char* env_key = std::getenv("ICRW_KEY");
    const char* env_keys = std::getenv("ICRW_KEYS");
    // A variable that is set but empty counts as unset, so ICRW_KEYS still gets its turn after an
    // empty ICRW_KEY.
    if (single.empty() && file.empty() && env_key != nullptr && *env_key != '\0') {
        single = key_argument(env_key, "ICRW_KEY");
        k.source_ = "ICRW_KEY";
    }
    if (single.empty() && file.empty() && env_keys != nullptr && *env_keys != '\0') file = env_keys;
    if (!single.empty()) {
        // A single key stands for both key A and key B of every sector, so key() answers for
        // either mode; per_sector_ is not set here, which tells this case from a key file.
        k.file_.a.fill(single);
        k.file_.b.fill(single);
        k.any_ = true;
    } else if (!file.empty()) {
        const std::vector<uint8_t> bytes = read_secret_file(file, "key file", kKeyFileLimit);
        k.file_ = parse_key_file(std::string(bytes.begin(), bytes.end()), file);
        k.any_ = true;
        k.per_sector_ = true;
        k.source_ = "the key file " + file;
    }
    return k;
}

// Wraps keys that are already parsed, without looking at options or the environment. The source
// text is what the hints print after "loaded from".
Keys Keys::of_file(const KeyFile& file, const std::string& source, int32_t mode) {
    Keys k;
    k.file_ = file;
    k.mode_ = mode;
    k.any_ = true;
    k.per_sector_ = true;
    k.source_ = source;
    return k;
}

// An empty result means either a sector out of range or a sector without that key. The range test
// precedes the cast, which would turn a negative sector into a huge index.
std::optional<std::string> Keys::key(int32_t mode, int32_t sector) const {
    if (sector < 0 || sector >= kSectors) return std::nullopt;
    return (mode == kKeyB ? file_.b : file_.a)[static_cast<std::size_t>(sector)];
}

void load_key(int32_t mode, int32_t sector, const std::string& key) {
    // check must follow the library call directly, since the error details it collects describe
    // the last call only.
    check(loadkey_h(mode, sector, key.c_str()), "loadkey_h");
}

// A sector without key A is skipped, so its slot in the reader keeps what it held, which
// file_auth_hint spells out. A failed load throws and leaves the later sectors unloaded.
void load_key_a_everywhere(const Keys& keys) {
    for (int32_t sector = 0; sector < kSectors; ++sector)
        if (const auto key = keys.key(kKeyA, sector)) load_key(kKeyA, sector, *key);
}

const char* const kKeyRemedy =
    "give the sector's key with --keys FILE, --key - (standard input), ICRW_KEY or ICRW_KEYS";

namespace {

enum class KeyBUse { key, data, unknown };

// Whether the card takes the sector's key B as a key, from the access bits
// of its trailer read with key A; unknown without key A or a readable
// trailer. Where key B is readable, only key A reads the access bits.
KeyBUse key_b_use(int32_t sector, const Keys& keys) {
    // Finding out costs two library calls: key A is loaded into the sector's slot and the trailer
    // is read. These replace the library's last error, so the caller must have captured its
    // Problem beforehand.
    const std::optional<std::string> a = keys.key(kKeyA, sector);
    if (!a) return KeyBUse::unknown;
    std::array<char, kBlockHexSize + 1> hex{};
    // The results are tested here rather than passed to check: a throw while composing a hint
    // would hide the failure being explained.
    if (loadkey_h(kKeyA, sector, a->c_str()) != 0 ||
        readblock_h(kKeyA, trailer_of(sector), hex.data()) != 0)
        return KeyBUse::unknown;
    std::array<uint8_t, kBlockSize> trailer{};
    bytes_of(hex.data(), trailer.data());
    const protocol::DecodedAccess access = protocol::access_decode(trailer.data() + protocol::kAccessOffset);
    if (!access.valid) return KeyBUse::unknown;
    // The last condition of the sector is that of the trailer, and it decides whether key B can be
    // read. A readable key B is plain data, which the card does not accept for authentication.
    return protocol::key_b_readable(access.conditions[kBlocksPerSector - 1]) ? KeyBUse::data : KeyBUse::key;
}

}  // namespace

// The text opens a bracket that each return closes in its own way. For sector 3, mode A and a key
// from ICRW_KEY it reads "sector 3 refused key A (key number 3 in the reader, loaded from
// ICRW_KEY): that key is wrong; " and then the remedy.
std::string auth_hint(int32_t sector, int32_t mode, const Keys& keys, const std::string& remedy) {
    std::string hint = "sector " + std::to_string(sector) + " refused " + mode_name(mode) + " (key number " +
                       std::to_string(sector) + " in the reader";
    // Only a refused key B needs the card to be asked; for key A the hint is built without any
    // library call.
    const KeyBUse use = mode == kKeyB ? key_b_use(sector, keys) : KeyBUse::key;
    // This comes before the test for a missing key, because supplying key B would not help in a
    // sector that keeps it as data.
    if (use == KeyBUse::data) return hint + "): " + protocol::kKeyBReadableHint + "; use key A for this sector";
    if (!keys.key(mode, sector)) return hint + ", which holds whatever was loaded before): no key was given; " + remedy;
    hint += ", loaded from " + keys.source() + "): ";
    if (use == KeyBUse::unknown)
        return hint + "that key is wrong, or " + protocol::kKeyBReadableHint + "; give key A too to tell which, or " +
               remedy;
    return hint + "that key is wrong; " + remedy;
}

// Problems with another error number keep the hint they have. For mode B this may call the
// library, so p must already be filled in.
void add_auth_hint(Problem& p, int32_t sector, int32_t mode, const Keys& keys, const std::string& remedy) {
    if (p.error_number == kAuthFailedError) p.hint = auth_hint(sector, mode, keys, remedy);
}

namespace {

// "sector 2", "sectors 2 and 5", "sectors 2 to 4, 7 and 9": runs of three
// or more written as ranges.
std::string sector_list(const std::vector<int32_t>& sectors) {
    // Expects ascending sector numbers without repeats. For 2, 3, 5, 6, 7 the first run ends one
    // place on and is listed singly, the second ends two places on and becomes a range: "sectors
    // 2, 3 and 5 to 7".
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t end = i;
        while (end + 1 < sectors.size() && sectors[end + 1] == sectors[end] + 1) ++end;
        if (end - i >= 2) {
            parts.push_back(std::to_string(sectors[i]) + " to " + std::to_string(sectors[end]));
        } else {
            for (std::size_t k = i; k <= end; ++k) parts.push_back(std::to_string(sectors[k]));
        }
        i = end + 1;
    }
    // Singular or plural follows the number of sectors, not of parts: 2, 3, 4 make one part but
    // still read "sectors 2 to 4".
    std::string text = sectors.size() == 1 ? "sector " : "sectors ";
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text;
}

}  // namespace

std::string file_auth_hint(const Keys& keys, const std::string& remedy) {
    std::vector<int32_t> missing;
    for (int32_t sector = 0; sector < kSectors; ++sector)
        if (!keys.key(kKeyA, sector)) missing.push_back(sector);
    const std::string lead = "the reader finds the file's sectors through the directory and uses key A of each: ";
    // The all-missing case must be tested first, since it would also satisfy the next test and be
    // printed as a list of every sector.
    if (missing.size() == static_cast<std::size_t>(kSectors))
        return lead + "no key was given, so every slot holds whatever was loaded before; " + remedy;
    if (!missing.empty())
        return lead + keys.source() + " has no key A for " + sector_list(missing) +
               (missing.size() == 1 ? ", whose slot holds" : ", whose slots hold") + " whatever was loaded before; " +
               remedy;
    // With key A present for all sectors, the refusal does not tell which sector the reader was
    // at, so the hint says only that one of them is wrong.
    return lead + "key A from " + keys.source() + " is wrong for one of them; " + remedy;
}

// The counterpart of add_auth_hint for file commands, where no single sector is known; it makes no
// library call.
void add_file_auth_hint(Problem& p, const Keys& keys, const std::string& remedy) {
    if (p.error_number == kAuthFailedError) p.hint = file_auth_hint(keys, remedy);
}

}  // namespace icrw::tool
