#include "portal/endpoints.h"

#include "portal/api.h"

namespace pelmar {

namespace {

template <class T>
Result<std::vector<T>> getList(const clientSession& session, const char* path) {
  std::vector<T> list;
  ApiReply reply = apiCall(session.Origin, session.Cookie.view(), "GET", path, {}, decodeInto(list));
  if (reply.error) return fail(*reply.error);
  return list;
}

}  // namespace

Result<std::vector<serverChoice>> listServers(const clientSession& session) {
  return getList<serverChoice>(session, kServersPath);
}

Result<std::vector<profileTrustEntry>> profileTrust(const clientSession& session) {
  return getList<profileTrustEntry>(session, kProfileTrustPath);
}

}  // namespace pelmar
