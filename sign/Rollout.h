#pragma once
// The staged rollout's arithmetic: an installation's random identity, the digest that names a
// release by its content, and the bucket the two give, which decides whether the release is
// offered to that installation at a percent.
#include <string>
#include <string_view>
#include <vector>

namespace pellucid {

// Buckets run from 0 to kRolloutBuckets - 1; a percent offers the buckets below percent * 100.
inline constexpr int kRolloutBuckets = 10000;

// 16 random bytes (libsodium) as 32 lower-case hex digits.
std::string NewInstallId();

// One file of a release as the list names it.
struct TReleaseFile {
  std::string_view Name, Ver, Size;
};

// SHA-256 over the files' names, versions and sizes in list order, each field with its
// length: the same release gives the same digest in both list forms and at every percent it
// is published with; another release gives another one.
std::string ReleaseDigest(const std::vector<TReleaseFile>& files);

// The first 8 bytes of SHA-256(installId + releaseDigest), big-endian, modulo kRolloutBuckets.
int RolloutBucket(std::string_view installId, std::string_view releaseDigest);

inline bool RolloutOffers(int bucket, int percent) { return bucket < percent * 100; }

}  // namespace pellucid
