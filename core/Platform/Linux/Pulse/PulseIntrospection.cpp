// The typed queries of the connection: what the server holds (sinks, sources, streams,
// clients) as plain values with their property lists.
#include "Platform/Linux/Pulse/PulseConnection.hpp"

#include <utility>

namespace vorn::pulse {

namespace {

// The library hands over a null pointer for a string it has no value for, and building a
// std::string from null is undefined, so null becomes an empty string here. A caller therefore
// can't tell a missing text from an empty one.
std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

// Takes any port pointer because sink ports and source ports are separate library types that share
// these field names. A device without an active port comes with a null pointer and gives none.
std::optional<PortInfo> portOf(const auto* port) {
  if (!port) return std::nullopt;
  return PortInfo{.name = textOf(port->name),
                  .description = textOf(port->description),
                  .type = port->type,
                  .available = port->available};
}

// PA_INVALID_INDEX is the library's marker for "no such object". Turning it into none keeps
// callers from looking it up as if it were a real index.
std::optional<std::uint32_t> indexOrNone(std::uint32_t index) {
  if (index == PA_INVALID_INDEX) return std::nullopt;
  return index;
}

// The raw structure and its strings belong to the library and last only for the callback, so each
// text and property is copied out before the callback returns.
SinkInfo sinkOf(const pa_sink_info& raw) {
  return SinkInfo{.index = raw.index,
                  .name = textOf(raw.name),
                  .description = textOf(raw.description),
                  .monitorSourceName = textOf(raw.monitor_source_name),
                  .sampleRate = raw.sample_spec.rate,
                  .channels = raw.sample_spec.channels,
                  .activePort = portOf(raw.active_port),
                  .properties = propertiesOf(raw.proplist)};
}

// A source that isn't a sink's monitor, such as a microphone, carries PA_INVALID_INDEX in
// monitor_of_sink and so gets none in monitorOfSink.
SourceInfo sourceOf(const pa_source_info& raw) {
  return SourceInfo{.index = raw.index,
                    .name = textOf(raw.name),
                    .description = textOf(raw.description),
                    .sampleRate = raw.sample_spec.rate,
                    .channels = raw.sample_spec.channels,
                    .monitorOfSink = indexOrNone(raw.monitor_of_sink),
                    .activePort = portOf(raw.active_port),
                    .properties = propertiesOf(raw.proplist)};
}

// A stream need not belong to a client, hence the optional client; the source index is passed on
// exactly as the server gave it.
SourceOutputInfo sourceOutputOf(const pa_source_output_info& raw) {
  return SourceOutputInfo{.index = raw.index,
                          .client = indexOrNone(raw.client),
                          .source = raw.source,
                          .name = textOf(raw.name),
                          .corked = raw.corked != 0,
                          .channels = raw.sample_spec.channels,
                          .format = raw.sample_spec.format,
                          .properties = propertiesOf(raw.proplist)};
}

SinkInputInfo sinkInputOf(const pa_sink_input_info& raw) {
  return SinkInputInfo{.index = raw.index,
                       .client = indexOrNone(raw.client),
                       .sink = raw.sink,
                       .name = textOf(raw.name),
                       .corked = raw.corked != 0,
                       .properties = propertiesOf(raw.proplist)};
}

ClientInfo clientOf(const pa_client_info& raw) {
  return ClientInfo{.index = raw.index, .name = textOf(raw.name), .properties = propertiesOf(raw.proplist)};
}

// The answer of one introspection call: its entries, complete once the library has
// reported the end of the list (eol > 0) or a failure (eol < 0).
template <class Raw, class Info>
struct ListAnswer {
  Connection* connection;
  Info (*convert)(const Raw&);
  std::vector<Info> items;
  bool finished = false;

  // Runs on the main loop's thread with its lock held, once per entry with eol at 0 and then once
  // more to close the list. Three sinks make four calls: three add an item, and the fourth has no
  // entry to convert and wakes the waiting thread.
  static void callback(pa_context*, const Raw* raw, int eol, void* userdata) {
    auto* answer = static_cast<ListAnswer*>(userdata);
    if (eol != 0) {
      answer->finished = true;
      answer->connection->signal();
      return;
    }
    if (raw) answer->items.push_back(answer->convert(*raw));
  }
};

// Runs one introspection call; none when no server answered, with the library's error
// code in `error` when asked for.
template <class Raw, class Info, class Start>
std::optional<std::vector<Info>> ask(Connection& connection, Info (*convert)(const Raw&), Start start,
                                     int* error = nullptr, std::chrono::milliseconds timeout = kAnswerTimeout) {
  {
    // The lock is held from before the request starts, so no callback can run until await()
    // releases it to wait. The inner block ends the session before lastError() takes the lock for
    // itself.
    Connection::Session session = connection.lock();
    if (session.context()) {
      // The callback writes into this stack object. That is sound because await() returns only
      // once the operation has ended or been cancelled, so no later callback can reach it.
      ListAnswer<Raw, Info> answer{&connection, convert, {}, false};
      if (session.await(start(session.context(), &ListAnswer<Raw, Info>::callback, &answer), timeout)) {
        return std::move(answer.items);
      }
      // The wait can fail without the context having an error: a server silent for the whole
      // timeout leaves PA_OK, reported as PA_ERR_TIMEOUT. An interrupted wait reads the same way.
      // If the context does hold an error, that code is passed on.
      if (error) {
        const int code = pa_context_errno(session.context());
        *error = code == PA_OK ? PA_ERR_TIMEOUT : code;
      }
      return std::nullopt;
    }
  }
  // Without a context there is nothing to ask for an error code, so the reason comes from the
  // failed connection attempt.
  if (error) *error = connection.lastError();
  return std::nullopt;
}

}  // namespace

Properties propertiesOf(const pa_proplist* list) {
  Properties properties;
  if (!list) return properties;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    // pa_proplist_gets() gives null for a value that isn't valid text, so binary properties are
    // left out rather than cut or garbled.
    if (const char* value = pa_proplist_gets(list, key)) properties.emplace(key, value);
  }
  return properties;
}

// Doesn't go through ask(), because the server's information comes as a single callback with no
// end-of-list call.
std::optional<ServerInfo> Connection::serverInfo() {
  struct Answer {
    Connection* connection;
    std::optional<ServerInfo> info;
  } answer{this, std::nullopt};
  Session session = lock();
  if (!session.context()) return std::nullopt;
  pa_operation* operation = pa_context_get_server_info(
      session.context(),
      [](pa_context*, const pa_server_info* raw, void* userdata) {
        auto* a = static_cast<Answer*>(userdata);
        // A null raw means the request failed; info then stays empty, and the caller gets none
        // even though the operation itself finished.
        if (raw) {
          a->info = ServerInfo{.serverName = textOf(raw->server_name),
                               .serverVersion = textOf(raw->server_version),
                               .defaultSinkName = textOf(raw->default_sink_name),
                               .defaultSourceName = textOf(raw->default_source_name),
                               .sampleRate = raw->sample_spec.rate,
                               .channels = raw->sample_spec.channels};
        }
        a->connection->signal();
      },
      &answer);
  if (!session.await(operation)) return std::nullopt;
  return answer.info;
}

// An empty list can mean that there are no sinks or that the server didn't answer; value_or()
// merges the two cases.
std::vector<SinkInfo> Connection::sinks() {
  return ask<pa_sink_info>(*this, &sinkOf, [](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_sink_info_list(c, callback, userdata);
  })
      .value_or(std::vector<SinkInfo>{});
}

std::vector<SourceInfo> Connection::sources() {
  return ask<pa_source_info>(*this, &sourceOf, [](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_source_info_list(c, callback, userdata);
  })
      .value_or(std::vector<SourceInfo>{});
}

std::optional<SinkInfo> Connection::sink(const std::string& name) {
  auto found = ask<pa_sink_info>(*this, &sinkOf, [&](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_sink_info_by_name(c, name.c_str(), callback, userdata);
  });
  // None covers both an unanswered query and an answer without entries, as for a name that no sink
  // has; front() needs the second check.
  if (!found || found->empty()) return std::nullopt;
  return std::move(found->front());
}

std::optional<SourceInfo> Connection::source(const std::string& name) {
  auto found = ask<pa_source_info>(*this, &sourceOf, [&](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_source_info_by_name(c, name.c_str(), callback, userdata);
  });
  if (!found || found->empty()) return std::nullopt;
  return std::move(found->front());
}

std::vector<SourceOutputInfo> Connection::sourceOutputs() {
  return ask<pa_source_output_info>(*this, &sourceOutputOf, [](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_source_output_info_list(c, callback, userdata);
  })
      .value_or(std::vector<SourceOutputInfo>{});
}

// Callers that must tell "no streams" from "no answer" use the overload with an error code.
std::vector<SinkInputInfo> Connection::sinkInputs() {
  return ask<pa_sink_input_info>(*this, &sinkInputOf, [](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_sink_input_info_list(c, callback, userdata);
  })
      .value_or(std::vector<SinkInputInfo>{});
}

std::vector<ClientInfo> Connection::clients() {
  return ask<pa_client_info>(*this, &clientOf, [](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_client_info_list(c, callback, userdata);
  })
      .value_or(std::vector<ClientInfo>{});
}

std::optional<std::vector<SinkInputInfo>> Connection::sinkInputs(int& error, std::chrono::milliseconds timeout) {
  // ask() writes the code only on failure, so it is cleared first and a success leaves 0.
  error = 0;
  // The timeout bounds the query alone. Connecting first, when needed, waits by kAnswerTimeout:
  // with a timeout of 200 ms, an unresponsive server can still hold the caller for about 1000 ms.
  return ask<pa_sink_input_info>(
      *this, &sinkInputOf,
      [](pa_context* c, auto callback, void* userdata) { return pa_context_get_sink_input_info_list(c, callback, userdata); },
      &error, timeout);
}

std::optional<std::vector<ClientInfo>> Connection::clients(int& error) {
  error = 0;
  return ask<pa_client_info>(
      *this, &clientOf,
      [](pa_context* c, auto callback, void* userdata) { return pa_context_get_client_info_list(c, callback, userdata); },
      &error);
}

}  // namespace vorn::pulse
