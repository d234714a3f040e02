#pragma once
// What the updater's tests build their releases from: tar archives written
// entry by entry (bad entries included), minisign key pairs made and files
// signed by Debian's minisign in the test's folder, and an install folder as
// a package unpacks.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamsu/core/process/child.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/desktop/updater/release.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::updater::fixture {

namespace fs = std::filesystem;
using tamsu::testing::read_text;
using tamsu::testing::write_text;

struct TarEntry {
  std::string name = {};
  std::string data = {};
  char type = '0';
  unsigned mode = 0644;
  std::string link = {};
};

inline void put_octal(std::string& block, std::size_t offset, std::size_t width, unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
  block.replace(offset, width - 1, text);
}

// A POSIX tar archive of `entries`, with the two zero blocks at its end.
inline std::string tar_of(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string h(512, '\0');
    std::string name = e.name, prefix;
    if (name.size() > 100) {
      const auto cut = name.rfind('/', 155);
      prefix = name.substr(0, cut);
      name = name.substr(cut + 1);
    }
    h.replace(0, name.size(), name);
    put_octal(h, 100, 8, e.mode);
    put_octal(h, 108, 8, 0);
    put_octal(h, 116, 8, 0);
    put_octal(h, 124, 12, e.data.size());
    put_octal(h, 136, 12, 1700000000);
    h[156] = e.type;
    h.replace(157, e.link.size(), e.link);
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(345, prefix.size(), prefix);
    h.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put_octal(h, 148, 7, sum);
    out += h;
    out += e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

// A package as a release carries it: the two programs, whose text is
// `desktop` and `terminal`.
inline std::string package_of(const std::string& desktop, const std::string& terminal = "#!/bin/sh\necho tamsu\n") {
  return tar_of({{"./", "", '5', 0755},
                 {"./tamsu-desktop", desktop, '0', 0755},
                 {"./binaries/", "", '5', 0755},
                 {"./binaries/tamsu", terminal, '0', 0755},
                 {"./README", "notes\n"}});
}

inline std::string run(const std::vector<std::string>& args) {
  core::process::Command c;
  c.program = args.front();
  c.args.assign(args.begin() + 1, args.end());
  const auto out = core::process::run(c);
  if (!out.status.success()) throw std::runtime_error(args.front() + " failed: " + out.stderr_bytes);
  return out.stdout_bytes;
}

// A minisign key pair in `folder` without a password.
struct KeyPair {
  fs::path folder;
  fs::path secret;
  std::string public_key;  // the configured form: Base64 of the whole file

  explicit KeyPair(const fs::path& at) : folder(at) {
    fs::create_directories(folder);
    secret = folder / "release.key";
    run({"minisign", "-G", "-W", "-p", (folder / "release.pub").string(), "-s", secret.string()});
    public_key = core::text::encode_base64(read_text(folder / "release.pub"));
  }

  // The release document's form of `file`'s signature as the release of
  // `version` for this platform: Base64 of the signature file; `legacy`
  // signs the file itself rather than its digest.
  std::string sign(const fs::path& file, const std::string& version, bool legacy = false) const {
    return sign_stating(file, signed_release_comment(version, platform_name(processor_architecture())), legacy);
  }
  // The same with any trusted comment.
  std::string sign_stating(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> args = {"minisign", "-S",         "-s", secret.string(), "-m", file.string(),
                                     "-x",       sig.string(), "-t", trusted_comment};
    if (legacy) args.insert(args.begin() + 2, "-l");
    run(args);
    return core::text::encode_base64(read_text(sig));
  }
};

// Every file below `folder` with its text, for "nothing changed".
inline std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? read_text(e.path()) : "<folder>";
  }
  return out;
}

// An install folder `app` in `root`: the program as its path records it.
inline fs::path make_install(const fs::path& root, const std::string& desktop = "#!/bin/sh\necho old\n") {
  const fs::path app = root / "app";
  write_text(app / "tamsu-desktop", desktop);
  write_text(app / "binaries/tamsu", "#!/bin/sh\necho old tamsu\n");
  fs::permissions(app / "tamsu-desktop", fs::perms(0755));
  fs::permissions(app / "binaries/tamsu", fs::perms(0755));
  return app / "tamsu-desktop";
}

}  // namespace tamsu::desktop::updater::fixture
