#include "portal/endpoints.h"

#include "portal/api.h"

namespace pelmar {

namespace {

template <class T>
Result<std::vector<T>> getList(const clientSession& session, const char* path, Clock& clock) {
  std::vector<T> list;
  ApiReply reply = apiCall(session.Origin, session.Cookie.view(), "GET", path, {}, decodeInto(list), clock);
  if (reply.error) return fail(*reply.error);
  return list;
}

}  // namespace

Result<std::vector<serverChoice>> listServers(const clientSession& session, Clock& clock) {
  return getList<serverChoice>(session, kServersPath, clock);
}

Result<std::vector<profileTrustEntry>> profileTrust(const clientSession& session, Clock& clock) {
  return getList<profileTrustEntry>(session, kProfileTrustPath, clock);
}

}  // namespace pelmar
