// The state this service shares with the other instances behind one load balancer, as the
// service sees it: answers another instance resolved (a second cache level behind the one in
// memory) and the work one instance does while the others wait for its answer. The service
// owns this interface; an implementation over Redis lives in redis/ and is handed in through
// ServiceSeams, so that the service knows nothing of how the state is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/media_facts.h"

namespace tolvane::resolver {

/// The fields of an outcome, as plain values: the service maps its own types onto them.
struct SharedAnswer {
  std::uint8_t outcome = 0;  ///< the outcome kind's number (0: found)
  bool found = false;
  std::uint8_t mediaKind = 0;  ///< when found: file, hls, dash as numbered by the service
  std::string media;           ///< when found: the media address, serialized
  std::string form;            ///< when found: which form of the page named it
  std::string message;         ///< for a failure: its sentence
  /// When found: the other candidates after the answer, kind and serialized address each.
  std::vector<std::pair<std::uint8_t, std::string>> others;
  std::string title;                ///< when found: the page's title, or empty
  std::string thumbnail;            ///< when found: the thumbnail's address, or empty
  std::optional<double> duration;   ///< when found: seconds
  std::optional<MediaFacts> facts;  ///< when found and checked: what the check saw of it
};

/// One page's place in the shared state. Answers found under one address rule are never
/// served under another: `scope` (AddressPolicy::Scope()) keeps them apart.
struct SharedPage {
  std::string_view scope;
  std::string_view page;  ///< the page's address without fragment
};

class SharedTier {
 public:
  using Clock = std::chrono::steady_clock;

  /// An answer another instance stored, and how much longer the shared state keeps it.
  struct Hit {
    SharedAnswer answer;
    std::chrono::milliseconds ttl{0};
  };

  /// The work of one page, held by this instance until destroyed.
  class Lease {
   public:
    virtual ~Lease() = default;
  };

  enum class Role {
    kLeader,    ///< the work is ours: `lease` holds it until the answer is stored
    kFollower,  ///< another instance is at work on it: Await its answer
    kAlone      ///< the shared state is not there: do the work without it
  };

  virtual ~SharedTier() = default;

  /// The stored answer of `page`; nothing when there is none, none this version reads, or the
  /// shared state is unavailable.
  virtual std::optional<Hit> Find(const SharedPage& page) noexcept = 0;

  /// Tries to take the work of `page`; on kLeader `lease` holds it.
  virtual Role Claim(const SharedPage& page, std::unique_ptr<Lease>& lease) noexcept = 0;

  /// Waits until `deadline` for the answer of the instance at work on `page`; nothing when
  /// that instance gave up or died, at the deadline, or when the shared state went away.
  virtual std::optional<Hit> Await(const SharedPage& page, Clock::time_point deadline) noexcept = 0;

  /// Keeps `answer` for the other instances for `ttl`; best effort.
  virtual void Store(const SharedPage& page, const SharedAnswer& answer,
                     std::chrono::milliseconds ttl) noexcept = 0;
};

}  // namespace tolvane::resolver
