/*
 * Turns the rows of the port list into one indented JSON array. RowsJson walks the rows in their
 * given order and RowJson builds one object for each, taking values from the row itself, its
 * optional entry and its optional device. Each object carries the same keys in the same order,
 * since ordered_json keeps them as inserted; a value the row lacks becomes null or false instead
 * of dropping its key.
 */
#include <nlohmann/json.hpp>

#include "cli/PortsOutput.h"

namespace vostemctl {
namespace {

using portmap::DeviceKind;
using portmap::SerialDevice;

// The kind as `ports --json` names it.
const char* KindName(RowKind kind) {
  switch (kind) {
    case RowKind::Usb:
      return "usb";
    case RowKind::Acm:
      return "acm";
    case RowKind::BuiltIn:
      return "built-in";
    case RowKind::PseudoTerminal:
      return "pseudo-terminal";
    case RowKind::Terminal:
      return "terminal";
    case RowKind::NotSerial:
      return "not-serial";
    case RowKind::Missing:
      return "missing";
    case RowKind::Network:
      return "network";
    case RowKind::BadAddress:
      return "bad-address";
  }
  // Reached when the value matches none of the cases, so the caller still gets a string to put
  // under "kind".
  return "built-in";
}

// Empty text becomes null, so a reader of the JSON tests for absence in one way.
nlohmann::ordered_json Nullable(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

// A null target beside a non-null link means the entry exists but its target is empty; without an
// entry, link, folder and target are all null.
nlohmann::ordered_json RowJson(const Row& row) {
  const SerialDevice* d = row.device;
  return {
      {"port", row.port ? nlohmann::ordered_json(*row.port) : nlohmann::ordered_json(nullptr)},
      {"path", row.path},
      {"link",
       row.entry ? nlohmann::ordered_json(row.entry->link) : nlohmann::ordered_json(nullptr)},
      {"folder",
       row.entry ? nlohmann::ordered_json(row.entry->folder) : nlohmann::ordered_json(nullptr)},
      {"target", row.entry ? Nullable(row.entry->target) : nlohmann::ordered_json(nullptr)},
      {"shadowed_by", Nullable(row.shadowedBy)},
      {"kind", KindName(row.kind)},
      {"description", row.description},
      {"stable_name", d ? Nullable(d->stable) : nlohmann::ordered_json(nullptr)},
      {"maker", d ? Nullable(d->maker) : nlohmann::ordered_json(nullptr)},
      {"product", d ? Nullable(d->product) : nlohmann::ordered_json(nullptr)},
      {"serial", d ? Nullable(d->serial) : nlohmann::ordered_json(nullptr)},
      // Only a USB device's driver tells the user something (the adapter's chip family).
      {"driver",
       d && d->kind != DeviceKind::BuiltIn ? Nullable(d->driver) : nlohmann::ordered_json(nullptr)},
      {"console", d && d->console},
      {"modemmanager_probes", row.modemManagerProbes},
  };
}

}  // namespace

std::string RowsJson(const std::vector<Row>& rows) {
  // Starts as an explicit array: a default-constructed value is null, and no rows would then print
  // as null instead of [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Row& row : rows) list.push_back(RowJson(row));
  // Names from the file system need not be UTF-8: a byte that is not becomes U+FFFD, so the
  // list still prints.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vostemctl
