/*
 * Computes SHA-256 through OpenSSL's EVP interface. hasher owns one digest context and carries an
 * ok_ flag through Update, so a failure at any step surfaces once, in Final. Sha256Bytes turns
 * that failure into bad_alloc. Sha256File opens the file, with fdCloser closing it on every
 * return, and hands the descriptor to Sha256Fd, which checks that it is regular, records size and
 * mtime and streams it through the hasher.
 */
#include "app/util/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

namespace util {
namespace {

struct ctxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using ctxPtr = std::unique_ptr<EVP_MD_CTX, ctxFree>;

struct fdCloser {
  int fd;
  // fd is negative when open failed, so there is nothing to close.
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string hex(const unsigned char* digest, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: byte 0xa7 → "a7".
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// Hasher wraps one EVP digest context. The OpenSSL calls fail only when
// memory runs out; that is reported as an error, never thrown.
class hasher {
 public:
  // A null context or failed init leaves ok_ false; Update then skips the EVP call instead of
  // using a missing context.
  hasher() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void Update(const void* data, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1; }
  Result<std::string> Final() {
    // For SHA-256 EVP reports len = 32, giving 64 hex characters.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) != 1) {
      return Error::New("sha256: the digest could not be computed");
    }
    return hex(digest.data(), len);
  }

 private:
  ctxPtr ctx_;
  bool ok_ = false;
};

}  // namespace

std::string Sha256Bytes(std::string_view bytes) {
  hasher h;
  h.Update(bytes.data(), bytes.size());
  auto sum = h.Final();
  // The digest fails only when memory runs out, as std::string would.
  if (!sum.Ok()) throw std::bad_alloc();
  return std::move(sum).Value();
}

Result<FileDigest> Sha256File(const std::string& path) {
  fdCloser f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return Error::Errno("open", path, errno);
  return Sha256Fd(f.fd, path);
}

Result<FileDigest> Sha256Fd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::Errno("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("hash " + path + ": not a regular file");

  FileDigest d;
  // Seconds and nanoseconds combined: 1 s + 5 ns → 1000000005.
  d.MtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  hasher h;
  std::vector<char> buf(1 << 17);
  for (;;) {
    // Reads at the running byte count, so each read continues where the last stopped without
    // moving the descriptor's offset; 128 KiB per call.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), d.Size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("read", path, errno);
    }
    // End of file as seen at this read; Size then counts exactly the bytes hashed.
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    d.Size += n;
  }
  auto sum = h.Final();
  if (!sum.Ok()) return sum.Err();
  d.Sha256 = std::move(sum).Value();
  return d;
}

}  // namespace util
