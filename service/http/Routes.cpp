#include "service/http/Routes.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "service/http/Api.h"
#include "service/http/Assets.h"
#include "service/http/LogApi.h"
#include "service/http/Microhttpd.h"

namespace http {
namespace {

Reply Asset(std::string_view body, const char* type, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.contentType = type;
  reply.body = std::string(body);
  return reply;
}

Reply LoginPage(int status, std::string_view message) {
  Reply reply = Asset(assets::kLoginHtml, "text/html; charset=utf-8", status);
  const auto at = reply.body.find("<!--message-->");
  if (at != std::string::npos && !message.empty()) {
    // The message is ours, never outside text.
    reply.body.replace(at, 14,
                       "<p class=\"error\" role=\"alert\">" + std::string(message) + "</p>");
  }
  return reply;
}

Reply Redirect(const std::string& to) {
  Reply reply;
  reply.status = 303;
  reply.contentType = "text/plain";
  reply.headers.emplace_back("Location", to);
  return reply;
}

Reply NeedLogin(MHD_Connection* connection, bool wrong) {
  Reply reply = Problem(401, wrong ? "wrong name or password"
                                   : "log in first: the page's form, or HTTP Basic (curl -u)");
  // A browser's own scripts handle a 401 themselves; a browser's login box would only get in
  // the way of the page's form.
  if (mhd::Header(connection, "Sec-Fetch-Mode").empty()) {
    reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"vostem\", charset=\"UTF-8\"");
  }
  return reply;
}

// The name a face without logins gives whoever asks: only this machine can reach it.
constexpr char kLoopback[] = "loopback";

// Who asks, by name, for the switch log: the login's, or "loopback" where no login is needed.
std::string NameOf(const Call& call) { return call.who.user.empty() ? kLoopback : call.who.user; }

// Why a request that needs a login may not go on; nothing when it may, with who asks in
// `call.who`.
std::optional<Reply> Gate(Face& face, Call& call) {
  if (!face.logins.Required()) return std::nullopt;
  if (auto session = face.logins.Session(mhd::Header(call.connection, "Cookie"), call.port)) {
    call.who = std::move(*session);
    return std::nullopt;
  }
  const std::string authorization = mhd::Header(call.connection, "Authorization");
  std::string name, password;
  if (parse::BasicCredentials(authorization, name, password)) {
    switch (face.logins.Check(mhd::ClientAddress(call.connection), name, password, &call.who)) {
      case Logins::Outcome::Passed:
        return std::nullopt;
      case Logins::Outcome::Refused:
        return face.logins.TooMany();
      case Logins::Outcome::Failed:
        face.failedLogins.fetch_add(1, std::memory_order_relaxed);
        return NeedLogin(call.connection, true);
    }
  }
  // A browser opening the page is shown the form instead.
  if (call.url == "/" && call.Get()) return Redirect("/login");
  return NeedLogin(call.connection, !authorization.empty());
}

// ---- the handlers ----

MHD_Result Style(Face&, const Call& call) {
  return mhd::Send(call.connection, Asset(assets::kAppCss, "text/css"));
}

MHD_Result Script(Face&, const Call& call) {
  return mhd::Send(call.connection, Asset(assets::kAppJs, "text/javascript; charset=utf-8"));
}

MHD_Result Login(Face& face, const Call& call) {
  if (!face.logins.Required()) return mhd::Send(call.connection, Redirect("/"));
  if (call.Get()) return mhd::Send(call.connection, LoginPage(200, ""));
  if (call.method != "POST") return mhd::Send(call.connection, Problem(405, "log in with POST"));
  const std::string name = parse::FormField(call.body, "user").value_or("");
  const std::string password = parse::FormField(call.body, "password").value_or("");
  switch (face.logins.Check(mhd::ClientAddress(call.connection), name, password)) {
    case Logins::Outcome::Passed: {
      Reply reply = Redirect("/");
      reply.headers.emplace_back(
          "Set-Cookie",
          face.logins.CookieHeader(face.logins.Open(name, call.port), false, call.port));
      return mhd::Send(call.connection, reply);
    }
    case Logins::Outcome::Failed:
      face.failedLogins.fetch_add(1, std::memory_order_relaxed);
      return mhd::Send(call.connection, LoginPage(401, "Wrong name or password."));
    case Logins::Outcome::Refused:
      break;
  }
  return mhd::Send(
      call.connection,
      LoginPage(429, "Too many failed logins from addresses near this one; try again later."));
}

MHD_Result Logout(Face& face, const Call& call) {
  if (call.method != "POST") return mhd::Send(call.connection, Problem(405, "log out with POST"));
  const std::string session = face.logins.Close(mhd::Header(call.connection, "Cookie"), call.port);
  // The session's open pages stop following the boards too.
  if (!session.empty()) {
    face.streams.End([&session](const Who& who) { return who.session == session; });
  }
  Reply reply = Redirect(face.logins.Required() ? "/login" : "/");
  reply.headers.emplace_back("Set-Cookie", face.logins.CookieHeader("", true, call.port));
  return mhd::Send(call.connection, reply);
}

MHD_Result Page(Face& face, const Call& call) {
  if (!call.Get()) {
    return mhd::Send(call.connection, Problem(405, "the page is only fetched, with GET"));
  }
  Reply page = Asset(assets::kIndexHtml, "text/html; charset=utf-8");
  // The log-out button only where there are logins.
  const auto hidden = page.body.find(" id=\"logout\" hidden");
  if (face.logins.Required() && hidden != std::string::npos) page.body.erase(hidden + 12, 7);
  return mhd::Send(call.connection, page);
}

MHD_Result Events(Face& face, const Call& call) {
  if (!call.Get()) {
    return mhd::Send(call.connection, Problem(405, "the event stream is only read, with GET"));
  }
  return face.streams.Open(call.connection, call.who,
                           [&face](const Who& who) { return face.logins.Holds(who); });
}

MHD_Result Description(Face& face, const Call& call) {
  if (!call.Get()) {
    return mhd::Send(call.connection, Problem(405, "the description is only read, with GET"));
  }
  if (face.logins.Required()) {
    return mhd::Send(call.connection, Asset(assets::kOpenApiJson, "application/json"));
  }
  // Without users no route asks for a login: a description that declared one would send
  // clients' generated code looking for credentials there are none of.
  nlohmann::ordered_json description = nlohmann::ordered_json::parse(assets::kOpenApiJson);
  description.erase("security");
  description["components"].erase("securitySchemes");
  return mhd::Send(call.connection, Asset(description.dump(2), "application/json"));
}

MHD_Result Api(Face& face, const Call& call) {
  return mhd::Send(call.connection,
                   HandleApi(face.boards, Request{call.method, call.url, call.body, NameOf(call)}));
}

// A query argument of the request, decoded; nothing when it is not given.
std::optional<std::string> Argument(MHD_Connection* connection, const char* name) {
  const char* value = Web().lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
  if (!value) return std::nullopt;
  return std::string(value);
}

MHD_Result SwitchLog(Face& face, const Call& call) {
  if (!call.Get())
    return mhd::Send(call.connection, Problem(405, "the log is only read, with GET"));
  LogQuery query;
  query.board = Argument(call.connection, "board");
  query.since = Argument(call.connection, "since");
  query.limit = Argument(call.connection, "limit");
  return mhd::Send(call.connection, LogReply(face.boards, query));
}

MHD_Result Metrics(Face& face, const Call& call) {
  if (!call.Get()) {
    return mhd::Send(call.connection, Problem(405, "the metrics are only read, with GET"));
  }
  std::string own;
  own += "# HELP vostem_http_event_streams_open Event streams open now.\n";
  own += "# TYPE vostem_http_event_streams_open gauge\n";
  own += "vostem_http_event_streams_open " + std::to_string(face.streams.Count()) + "\n";
  own += "# HELP vostem_http_failed_logins_total Logins refused for a wrong name or password.\n";
  own += "# TYPE vostem_http_failed_logins_total counter\n";
  own += "vostem_http_failed_logins_total " + std::to_string(face.failedLogins.load()) + "\n";
  return mhd::Send(call.connection, MetricsReply(face.boards, own));
}

struct Entry {
  std::string_view path;
  bool prefix;   // every address under `path`
  bool anyone;   // no login needed: nothing secret, nothing switched
  bool getOnly;  // other methods go on to the entries below
  MHD_Result (*handle)(Face&, const Call&);
};

// The first entry that matches answers.
constexpr Entry kRoutes[] = {
    {"/app.css", false, true, true, Style},
    {"/app.js", false, true, true, Script},
    {"/login", false, true, false, Login},
    {"/logout", false, true, false, Logout},
    {"/", false, false, false, Page},
    {"/index.html", false, false, false, Page},
    {"/api/events", false, false, false, Events},
    {"/api/openapi.json", false, false, false, Description},
    {"/api/log", false, false, false, SwitchLog},
    {"/metrics", false, false, false, Metrics},
    {"/api/", true, false, false, Api},
};

const Entry* Find(const Call& call) {
  for (const Entry& entry : kRoutes) {
    const bool path = entry.prefix ? call.url.rfind(entry.path, 0) == 0 : call.url == entry.path;
    if (path && (!entry.getOnly || call.Get())) return &entry;
  }
  return nullptr;
}

}  // namespace

MHD_Result Route(Face& face, const Call& request) {
  Call call = request;
  call.port = mhd::LocalPort(call.connection);
  const Entry* entry = Find(call);
  if (!entry || !entry->anyone) {
    if (auto refusal = Gate(face, call)) return mhd::Send(call.connection, *refusal);
  }
  if (!entry) return mhd::Send(call.connection, Problem(404, "no such address"));
  return entry->handle(face, call);
}

}  // namespace http
