#pragma once
// VPasswordHash: the crypt(3) password hashes an account stores instead of its password,
// made and checked by the system's libxcrypt (no hashing of our own). New hashes are yescrypt
// ("$y$..."); a check accepts every format libxcrypt still recommends or supports without
// calling it legacy (yescrypt, SHA-512 "$6$", bcrypt "$2b$" and the like), so hashes made by
// other tools (mkpasswd, another server's user table) can be imported.
// Pure apart from the random salt: no locks, no files. Any thread; the checks of several
// threads run side by side (crypt_r with a buffer per call).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class VPasswordHash {
 public:
  static constexpr const char* tYescryptPrefix = "$y$";
  // yescrypt's cost: 5 takes about 14 ms per check on the two-core test machine (4 takes 7,
  // 6 takes 29), and 16 MB for that time; the checks of four logins side by side stay
  // well below the client's patience and the machine's memory.
  static constexpr unsigned long kYescryptCost = 5;

  // A new yescrypt hash of `password` with a fresh random salt; nullopt when no salt could be
  // made or the password holds a NUL (crypt(3) would see a shorter one).
  static std::optional<std::string> Make(std::string_view password);
  // Whether `hash` is a whole crypt(3) hash of a method libxcrypt accepts without calling it
  // legacy (so DES and MD5 hashes are refused on import).
  static bool IsAcceptedHash(std::string_view hash);
  // IsAcceptedHash, and the hash is whole: hashing with it gives a text as long as it (a
  // salt alone, or a cut hash, would never match any password). Costs one hash.
  static bool IsImportableHash(std::string_view hash);
  // Whether `password` hashes to `hash`; false for a hash that is not accepted, a password
  // with a NUL, and any failure. Compares in time independent of where they differ.
  static bool Verify(std::string_view password, std::string_view hash);
  // How many hashes this thread has computed so far (by Make, Verify and the import check):
  // a login compares it before and after its check to know whether a hash was computed.
  static std::uint64_t HashesOnThisThread();
};
