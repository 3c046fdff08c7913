#include "http/statuses.h"

namespace tolvane::resolver {

const StatusInfo& Describe(ResolveError error) {
  static constexpr StatusInfo kFound{200, "Media address", ""};
  static constexpr StatusInfo kBadAddress{400, "Bad request", "bad-request"};
  static constexpr StatusInfo kTooLong{414, "Request too long", "too-long"};
  static constexpr StatusInfo kRefused{403, "Address refused", "refused"};
  static constexpr StatusInfo kNoMedia{422, "No media found", "no-media"};
  static constexpr StatusInfo kFetchFailed{502, "Page could not be fetched", "fetch-failed"};
  static constexpr StatusInfo kTimeout{504, "Time-out", "timeout"};
  static constexpr StatusInfo kBusy{503, "Busy", "busy"};
  static constexpr StatusInfo kResources{503, "Out of resources", "resources"};
  static constexpr StatusInfo kRateLimited{429, "Too many requests", "rate-limited"};
  switch (error) {
    case ResolveError::kNone:
      return kFound;
    case ResolveError::kBadAddress:
      return kBadAddress;
    case ResolveError::kTooLong:
      return kTooLong;
    case ResolveError::kRefused:
      return kRefused;
    case ResolveError::kNoMedia:
      return kNoMedia;
    case ResolveError::kFetchFailed:
      return kFetchFailed;
    case ResolveError::kTimeout:
      return kTimeout;
    case ResolveError::kBusy:
      return kBusy;
    case ResolveError::kResources:
      return kResources;
    case ResolveError::kRateLimited:
      return kRateLimited;
  }
  return kFetchFailed;
}

const StatusInfo& Describe(RequestError error) {
  static constexpr StatusInfo kNotFound{404, "Not found", "not-found"};
  static constexpr StatusInfo kMethod{405, "Method not allowed", "method"};
  static constexpr StatusInfo kMalformed{400, "Bad request", "bad-request"};
  static constexpr StatusInfo kMisdirected{421, "Misdirected request", "misdirected"};
  static constexpr StatusInfo kRequestLine{414, "Request too long", "too-long"};
  static constexpr StatusInfo kHeadTooLarge{431, "Request head too large", "too-long"};
  static constexpr StatusInfo kBodyTooLarge{413, "Request body too large", "too-long"};
  static constexpr StatusInfo kLoop{508, "Loop detected", "loop"};
  static constexpr StatusInfo kInternal{500, "Error", "error"};
  switch (error) {
    case RequestError::kNotFound:
      return kNotFound;
    case RequestError::kMethod:
      return kMethod;
    case RequestError::kMalformed:
      return kMalformed;
    case RequestError::kMisdirected:
      return kMisdirected;
    case RequestError::kRequestLine:
      return kRequestLine;
    case RequestError::kHeadTooLarge:
      return kHeadTooLarge;
    case RequestError::kBodyTooLarge:
      return kBodyTooLarge;
    case RequestError::kLoop:
      return kLoop;
    case RequestError::kInternal:
      return kInternal;
  }
  return kInternal;
}

}  // namespace tolvane::resolver
