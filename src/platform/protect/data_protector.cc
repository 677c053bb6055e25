/*
 * Encrypts and decrypts small secrets with AES-256-GCM under a per-user key kept in a private
 * folder. protect and unprotect both go through load_key, which checks the folder, reads the key
 * and, for protect only, creates a missing one. The key sits in a stack buffer that is cleansed
 * after the cipher has run. Failures come back as an errno value in error, which has meaning only
 * when the call fails.
 */
#include "platform/protect/data_protector.h"

#include "platform/files/file_handle.h"
#include "platform/folders/user_folders.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace Protect {
namespace {

// Creates the folder (and its parents) when missing; the last level is 0700. The folder
// must be a directory of this user that no one else may write.
bool prepare_folder(const std::filesystem::path& folder, bool create, int& error) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link at this name fails the directory test below.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) {
      error = errno;
      return false;
    }
    std::error_code ec;
    // A failure here is not tested: mkdir then fails for want of the parent and reports it.
    std::filesystem::create_directories(folder.parent_path(), ec);
    // EEXIST means another process made the folder in between; the second lstat fetches its
    // details for the same checks.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      error = errno;
      return false;
    }
    if (::lstat(folder.c_str(), &st) != 0) {
      error = errno;
      return false;
    }
  }
  // 022 covers the write bits of group and others: 0755 passes, 0775 is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    error = EACCES;
    return false;
  }
  return true;
}

bool read_key(const std::filesystem::path& path, uint8_t (&key)[DataProtector::kKeySize], int& error) {
  // The key is only ever linked in by create_key: a link at its name is not followed, and
  // a FIFO or device there is refused (EINVAL) before anything waits on it.
  int code = 0;
  platform::FileHandle fd = platform::open_regular_file(path, O_RDONLY | O_NOFOLLOW, &code);
  if (!fd.valid()) {
    error = code;
    return false;
  }
  struct stat st{};
  // Asks about the open descriptor, not the path, so the checks apply to the very file that is
  // read.
  if (::fstat(fd.fd(), &st) != 0) {
    error = errno;
    return false;
  }
  // A key someone else owns or may read is no secret of this user's.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    error = EACCES;
    return false;
  }
  if (st.st_size != static_cast<off_t>(DataProtector::kKeySize)) {
    error = EINVAL;
    return false;
  }
  size_t got = 0;
  // read may return fewer bytes than asked; got tracks the position until the key is full.
  while (got < DataProtector::kKeySize) {
    const ssize_t n = ::read(fd.fd(), key + got, DataProtector::kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the file ended early, which sets no errno, hence EINVAL. The part
    // already read is cleansed.
    if (n <= 0) {
      error = n < 0 ? errno : EINVAL;
      OPENSSL_cleanse(key, DataProtector::kKeySize);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Writes a fresh key to a temporary file and links it in under the key's name; when
// another process got there first the link fails and its key is used instead.
bool create_key(const std::filesystem::path& folder, const std::filesystem::path& path,
                uint8_t (&key)[DataProtector::kKeySize], int& error) {
  // The temporary file lives in the key's own folder because a hard link cannot cross file
  // systems.
  std::string temp = (folder / ".user.key.XXXXXX").string();
  platform::FileHandle fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.fd() < 0) {
    error = errno;
    return false;
  }
  // The umask can take bits from the mode mkostemp asks for; fchmod sets exactly 0600, which
  // read_key accepts.
  bool written = ::fchmod(fd.fd(), 0600) == 0 && RAND_bytes(key, DataProtector::kKeySize) == 1;
  size_t done = 0;
  while (written && done < DataProtector::kKeySize) {
    const ssize_t n = ::write(fd.fd(), key + done, DataProtector::kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the name exists, so a crash should not leave the key's name on a
  // partly written file.
  written = written && ::fsync(fd.fd()) == 0;
  // link fails if the name is taken, where rename would replace the existing key and make blobs
  // protected under it unreadable.
  const int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
  // Saved now because unlink may change errno.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) {
    // Flushing the folder makes the new name itself durable. It is best effort: a failure does not
    // undo the key.
    platform::FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd() >= 0) ::fsync(dir.fd());
    return true;
  }
  OPENSSL_cleanse(key, DataProtector::kKeySize);
  // The buffer held the losing key, so it is cleansed, then filled from the winner's file under
  // the usual checks.
  if (written && link_errno == EEXIST) return read_key(path, key, error);
  error = written ? link_errno : (errno ? errno : EIO);
  return false;
}

// Frees the context on each return path, including failures midway.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

}  // namespace

std::filesystem::path DataProtector::default_folder() {
  // Without any home the folder is empty, and every call fails rather than write elsewhere.
  const std::filesystem::path base = platform::user_folder(platform::UserFolder::data);
  return base.empty() ? base : base / "plim" / "protect";
}

bool DataProtector::load_key(uint8_t (&key)[kKeySize], bool create, int& error) const {
  if (!prepare_folder(folder_, create, error)) return false;
  const std::filesystem::path path = folder_ / kKeyFileName;
  if (read_key(path, key, error)) return true;
  // Only a missing file leads to a new key. A key with the wrong owner, mode or size is an error
  // and stays in place. Without create nothing is made, since a fresh key could not open an
  // existing blob.
  if (error != ENOENT || !create) return false;
  return create_key(folder_, path, key, error);
}

std::optional<std::vector<uint8_t>> DataProtector::protect(std::span<const uint8_t> plain, int& error) const {
  uint8_t key[kKeySize];
  if (!load_key(key, true, error)) return std::nullopt;
  // Layout: version byte, nonce, ciphertext, tag. GCM adds no padding, so the ciphertext is as
  // long as the plaintext.
  std::vector<uint8_t> blob(1 + kNonceSize + plain.size() + kTagSize);
  blob[0] = kVersion;
  uint8_t* nonce = blob.data() + 1;
  uint8_t* body = nonce + kNonceSize;
  Cipher cipher(EVP_CIPHER_CTX_new());
  int length = 0;
  // Each step runs only if the one before succeeded. The update with a null output feeds the
  // version byte in as authenticated data, so changing it later breaks the tag. The tag can be
  // fetched only after the final step.
  const bool ok =
      cipher && RAND_bytes(nonce, kNonceSize) == 1 &&
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
      EVP_EncryptUpdate(cipher.get(), nullptr, &length, blob.data(), 1) == 1 &&
      EVP_EncryptUpdate(cipher.get(), body, &length, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(cipher.get(), body + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
  // Done before the result is tested, so success and failure both clear the key.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    error = EIO;
    return std::nullopt;
  }
  return blob;
}

std::optional<std::vector<uint8_t>> DataProtector::unprotect(std::span<const uint8_t> blob, int& error) const {
  // The shortest valid blob wraps empty plaintext. This check also keeps the body_size subtraction
  // below from wrapping around.
  if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kVersion) {
    error = EBADMSG;
    return std::nullopt;
  }
  uint8_t key[kKeySize];
  if (!load_key(key, false, error)) return std::nullopt;
  const size_t body_size = blob.size() - 1 - kNonceSize - kTagSize;
  const uint8_t* nonce = blob.data() + 1;
  const uint8_t* body = nonce + kNonceSize;
  std::vector<uint8_t> plain(body_size);
  uint8_t tag[kTagSize];
  // The control call takes a non-const pointer, so the tag is copied out of the read-only blob.
  std::copy(body + body_size, body + body_size + kTagSize, tag);
  Cipher cipher(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  // Mirrors protect: the version byte goes in first as authenticated data, and the expected tag is
  // set before the final step, which compares it.
  const bool ok =
      cipher && EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
      EVP_DecryptUpdate(cipher.get(), nullptr, &length, blob.data(), 1) == 1 &&
      EVP_DecryptUpdate(cipher.get(), plain.data(), &length, body, static_cast<int>(body_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(cipher.get(), plain.data() + length, &final_length) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    // Decrypted bytes are already in the buffer before the tag is checked, so on a mismatch they
    // are erased, not returned.
    wipe(plain);
    error = EBADMSG;
    return std::nullopt;
  }
  return plain;
}

void wipe(std::vector<uint8_t>& bytes) {
  // Cleansing comes before clear, which only resets the size and leaves the bytes in memory.
  // OPENSSL_cleanse is used because a compiler may drop a plain memset whose result is not read.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace Protect
