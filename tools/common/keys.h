// Where the tool's sector keys come from, so that none has to stand on the
// command line, where every local user can read it.
//
// A key comes from one line of standard input (--key -, not echoed on a
// terminal), from a key file (--keys FILE), or from the environment
// (ICRW_KEY, a key for every sector; ICRW_KEYS, a key file), in that
// order; a key on the command line is refused. A key file is owner-only
// (chmod 600), and either text, one line per sector:
//
//     # sector  key A         key B
//     0         FFFFFFFFFFFF  FFFFFFFFFFFF
//     5         A0A1A2A3A4A5  -
//
// or a 1024-byte card image, whose sector trailers carry key A (bytes 0-5)
// and key B (bytes 10-15).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/arguments.h"
#include "common/failure.h"

namespace icrw::tool {

class Command;

inline constexpr int32_t kKeyA = 0;
inline constexpr int32_t kKeyB = 1;

// The refusal of a key on the command line, naming the safe ways.
extern const char* const kKeyOnCommandLine;
// The same for a trailer: standard input or a file.
extern const char* const kTrailerOnCommandLine;

struct KeyOptions {
    std::string key;        // "-" for standard input: nothing else is taken
    std::string keys_file;
    bool key_b = false;
};

// Adds --key, --keys and (unless a command chooses the mode otherwise)
// --key-b to a command.
void add_key_options(Command& command, KeyOptions& k, const std::string& what, bool key_b_option = true);

struct KeyFile {
    std::array<std::optional<std::string>, kSectors> a;
    std::array<std::optional<std::string>, kSectors> b;
};

// Parses a key file's contents; a usage failure names the line at fault.
KeyFile parse_key_file(const std::string& contents, const std::string& name);
// The keys in the trailers of a card image.
KeyFile keys_of_image(const std::vector<uint8_t>& image);

// Reads a whole regular file of keys (at most `limit` bytes) that only its
// owner may read; a usage failure naming the file otherwise, with chmod
// 600 for one that others may read, and without quoting a name that is a
// key given where a file name belongs.
// `on_command_line` is the refusal for a name that looks like key material.
std::vector<uint8_t> read_secret_file(const std::string& path, const char* what, std::size_t limit,
                                      const char* on_command_line = kKeyOnCommandLine);

// One line of standard input that holds a secret, not echoed on a
// terminal, where `prompt` asks for it; its trailing blanks removed.
// `what` names it in the failure at end of input.
std::string read_secret_input(const char* prompt, const std::string& what);

class Keys {
public:
    // The keys the options name. `stdin_free`: standard input may be read
    // (not inside a shell that reads its commands from it).
    static Keys resolve(const KeyOptions& options, bool stdin_free);

    // Keys of each sector from a key file or a card image.
    static Keys of_file(const KeyFile& file, const std::string& source, int32_t mode);

    // The key mode a command uses first: B with --key-b.
    int32_t mode() const { return mode_; }
    bool any() const { return any_; }
    // Whether the keys differ by sector and mode (a key file), so that the
    // other key mode is worth a try where the first is refused.
    bool per_sector() const { return per_sector_; }
    // Where the keys came from, for messages ("the key file k.txt").
    const std::string& source() const { return source_; }
    std::optional<std::string> key(int32_t mode, int32_t sector) const;

private:
    int32_t mode_ = kKeyA;
    bool any_ = false;
    bool per_sector_ = false;
    std::string source_;
    KeyFile file_;
};

// Loads a key into the reader's slot for the sector; a refusal throws.
void load_key(int32_t mode, int32_t sector, const std::string& key);

// The file and purse commands by identifier let the reader find the
// sectors through the directory: key A goes to the slot of every sector
// whose key the options know.
void load_key_a_everywhere(const Keys& keys);

// How the command-line tool takes a sector's key, for the hints.
extern const char* const kKeyRemedy;


// The hint for a refused authentication: which sector and key number was
// tried, why the card refused it, and `remedy`, how to give the right key.
// For a refused key B whose sector's key A the keys know, the trailer is
// read with key A to tell a wrong key B from a readable one.
std::string auth_hint(int32_t sector, int32_t mode, const Keys& keys, const std::string& remedy = kKeyRemedy);

// Puts that hint on a refused authentication; other failures keep theirs.
void add_auth_hint(Problem& p, int32_t sector, int32_t mode, const Keys& keys,
                   const std::string& remedy = kKeyRemedy);

// The hint for a file or purse-file command refused for a key: the reader
// finds the file's sectors through the directory, so the hint names the
// sectors the keys give no key A for (those slots hold whatever was loaded
// before), or else says that a key A given is wrong for one of them.
std::string file_auth_hint(const Keys& keys, const std::string& remedy = kKeyRemedy);

// Puts that hint on a refused authentication; other failures keep theirs.
void add_file_auth_hint(Problem& p, const Keys& keys, const std::string& remedy = kKeyRemedy);

}  // namespace icrw::tool
