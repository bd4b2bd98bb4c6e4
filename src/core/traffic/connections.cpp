/*
 * Parses the controller's connections answer into RawConnection records, turns them into view
 * objects with formatted sizes and durations, and writes those out as JSON. Reading first drives
 * one reader from a fast lexer and, when that lexer is unsure, starts over with a fresh reader on
 * nlohmann's SAX parser; both paths end in the same checks. AppendJSON writes by hand what to_json
 * would dump. IsProxyConnection checks the first chain and the rule against the built-in
 * outbounds.
 */
#include "core/traffic/connections.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/controller_client.h"
#include "core/traffic/fast_lexer.h"
#include "core/traffic/format.h"

namespace tev::traffic {

namespace {

using nlohmann::json;

// One scalar of the answer as the reader meets it.
struct Scalar {
  // kOther covers booleans and binary: they read as empty text and a count of 0.
  enum Kind { kOther, kNull, kSigned, kUnsigned, kFloat, kString } kind = kOther;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  // Points into the parser's string, valid only during the callback.
  const std::string* s = nullptr;
};

// Text, or an integer taken as its text (ports, from cores that send numbers).
std::string textOf(const Scalar& v) {
  switch (v.kind) {
    case Scalar::kString: return *v.s;
    case Scalar::kSigned: return std::to_string(v.i);
    case Scalar::kUnsigned: return std::to_string(v.u);
    // Null, booleans and floats read as empty text, so a port sent as 80.0 becomes "".
    default: return {};
  }
}

// A byte count: never below 0, and a figure beyond the range of int64
// (an unsigned one, or a float such as 1e30) is the range's end.
std::int64_t countOf(const Scalar& v) {
  // Since the constant rounds up to 2^63, the >= test below catches every float whose cast would
  // overflow.
  constexpr double kLimit = 9223372036854775807.0;  // 2^63, as a double
  switch (v.kind) {
    case Scalar::kSigned: return std::max<std::int64_t>(0, v.i);
    case Scalar::kUnsigned:
      // e.g. 2^64-1 gives INT64_MAX.
      return v.u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                         : static_cast<std::int64_t>(v.u);
    case Scalar::kFloat:
      if (!std::isfinite(v.d) || v.d <= 0) return 0;
      // Truncates: 12.9 gives 12, 1e30 gives INT64_MAX, and -5 or NaN give 0.
      return v.d >= kLimit ? INT64_MAX : static_cast<std::int64_t>(v.d);
    default: return 0;
  }
}

// Reads the answer as it is lexed, without building a document: each
// connection goes straight into its record. What it keeps of a document is
// what a document would give: a repeated member counts with its last value,
// members of an unexpected kind read as empty, and everything else (unknown
// members, entries that are no objects, whatever nests in them) is skipped.
class ConnectionsReader final : public json::json_sax_t {
 public:
  // Fills `list`; false with `error` set when the answer is unusable.
  static bool Read(std::string_view body, std::vector<RawConnection>& list, std::string& error) {
    {
      // Scoped so its partial state is gone before the exact reader starts fresh.
      ConnectionsReader fast;
      detail::Lexed lexed = detail::FastLexer(body, fast).Run();
      // Any answer but kUnsure is final; only kDone counts as parsed.
      if (lexed != detail::Lexed::kUnsure) {
        return fast.finish(lexed == detail::Lexed::kDone, list, error);
      }
    }
    ConnectionsReader exact;
    // False on a syntax error or when a callback returned false.
    bool parsed = json::sax_parse(body.begin(), body.end(), &exact);
    return exact.finish(parsed, list, error);
  }

  bool finish(bool parsed, std::vector<RawConnection>& list, std::string& error) {
    // A root array or scalar fails without setting syntax_, hence the "not a JSON object" text. A
    // missing or null "connections" member passes with an empty list.
    if (!parsed || !isObject_) {
      error = syntax_.empty() ? "connections: the answer is not a JSON object"
                              : "connections: the answer is not valid JSON: " + syntax_;
      return false;
    }
    // kOther: "connections" held an object, string, number or boolean.
    if (list_ == ListKind::kOther) {
      error = "connections: \"connections\" is not a list";
      return false;
    }
    list = std::move(connections_);
    return true;
  }

  bool null() override { return scalar({.kind = Scalar::kNull}); }
  bool boolean(bool) override { return scalar({}); }
  bool number_integer(std::int64_t v) override { return scalar({.kind = Scalar::kSigned, .i = v}); }
  bool number_unsigned(std::uint64_t v) override {
    return scalar({.kind = Scalar::kUnsigned, .u = v});
  }
  bool number_float(double v, const std::string&) override {
    return scalar({.kind = Scalar::kFloat, .d = v});
  }
  bool string(std::string& v) override { return scalar({.kind = Scalar::kString, .s = &v}); }
  bool binary(json::binary_t&) override { return scalar({}); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Keys inside a skipped value are ignored; each key picks the slot its value fills.
  bool key(std::string& k) override {
    if (skip_ > 0) return true;
    switch (frames_.back()) {
      case Frame::kTop: slot_ = k == "connections" ? Slot::kConnections : Slot::kNone; break;
      case Frame::kConnection: pickConnectionMember(k); break;
      case Frame::kMetadata: pickMetadataMember(k); break;
      default: break;  // arrays have no keys
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // Returning false stops the parse.
    syntax_ = "unexpected input at byte " + std::to_string(position);
    return false;
  }

 private:
  // Stack of containers being read: the root, the connections list, one entry, its metadata, and
  // its chains.
  enum class Frame : std::uint8_t { kTop, kList, kConnection, kMetadata, kChains };
  // What the next value of an object frame fills.
  enum class Slot : std::uint8_t { kNone, kConnections, kText, kCount, kChains, kMetadata };
  // kNone: absent or null; kOther: present but not an array.
  enum class ListKind : std::uint8_t { kNone, kList, kOther };

  // Used only in connection, metadata and chains frames, which are pushed after emplace_back.
  RawConnection& current() { return connections_.back(); }

  void pickConnectionMember(std::string_view k) {
    RawConnection& c = current();
    // Default is text; the count, chains and metadata keys change it, and an unknown key sets
    // kNone.
    slot_ = Slot::kText;
    if (k == "id")
      text_ = &c.id;
    else if (k == "start")
      text_ = &c.start;
    else if (k == "rule")
      text_ = &c.rule;
    else if (k == "rulePayload")
      text_ = &c.rulePayload;
    else if (k == "upload")
      slot_ = Slot::kCount, count_ = &c.upload;
    else if (k == "download")
      slot_ = Slot::kCount, count_ = &c.download;
    else if (k == "chains")
      slot_ = Slot::kChains;
    else if (k == "metadata")
      slot_ = Slot::kMetadata;
    else
      slot_ = Slot::kNone;
  }

  void pickMetadataMember(std::string_view k) {
    ConnectionMetadata& m = current().metadata;
    slot_ = Slot::kText;
    if (k == "network")
      text_ = &m.network;
    else if (k == "type")
      text_ = &m.type;
    else if (k == "sourceIP")
      text_ = &m.sourceIP;
    else if (k == "destinationIP")
      text_ = &m.destinationIP;
    else if (k == "sourcePort")
      text_ = &m.sourcePort;
    else if (k == "destinationPort")
      text_ = &m.destinationPort;
    else if (k == "host")
      text_ = &m.host;
    else
      slot_ = Slot::kNone;
  }

  // A value where the innermost frame is an object: the slot its key chose.
  bool scalar(const Scalar& v) {
    if (skip_ > 0) return true;
    // Reached with no frames only when the root itself is a scalar; false fails the parse.
    if (frames_.empty()) return false;  // the answer is a bare scalar
    switch (frames_.back()) {
      case Frame::kList: return true;  // an entry that is no object
      case Frame::kChains:
        // Non-string names are dropped.
        if (v.kind == Scalar::kString) current().chains.push_back(*v.s);
        return true;
      default: break;
    }
    switch (slot_) {
      case Slot::kConnections:
        // A repeated "connections" member discards earlier records, as its last value wins.
        connections_.clear();
        list_ = v.kind == Scalar::kNull ? ListKind::kNone : ListKind::kOther;
        break;
      case Slot::kText: *text_ = textOf(v); break;
      case Slot::kCount: *count_ = countOf(v); break;
      // Chains or metadata given as a scalar read as empty.
      case Slot::kChains: current().chains.clear(); break;
      case Slot::kMetadata: current().metadata = {}; break;
      case Slot::kNone: break;
    }
    return true;
  }

  bool open(bool object) {
    if (skip_ > 0) {
      // Only depth is tracked inside a skipped value.
      ++skip_;
      return true;
    }
    if (frames_.empty()) {
      if (!object) return false;  // the answer is a list
      isObject_ = true;
      frames_.push_back(Frame::kTop);
      return true;
    }
    std::optional<Frame> into;  // none: nothing of the value is read
    switch (frames_.back()) {
      case Frame::kList:
        // Object entries become new records; any other container in the list is skipped.
        if (object) connections_.emplace_back(), into = Frame::kConnection;
        break;
      case Frame::kChains: break;  // a list in the list: not a name
      default:
        switch (slot_) {
          case Slot::kConnections:
            connections_.clear();
            // An object here is an error at finish; an array is read entry by entry.
            list_ = object ? ListKind::kOther : ListKind::kList;
            if (!object) into = Frame::kList;
            break;
          // A text or count member given as a container reads as empty or 0, and its content is
          // skipped.
          case Slot::kText: text_->clear(); break;
          case Slot::kCount: *count_ = 0; break;
          case Slot::kChains:
            current().chains.clear();
            if (!object) into = Frame::kChains;
            break;
          case Slot::kMetadata:
            current().metadata = {};
            if (object) into = Frame::kMetadata;
            break;
          case Slot::kNone: break;
        }
    }
    // Every open adds either a frame or a skip level, so close undoes exactly one of them.
    if (into)
      frames_.push_back(*into);
    else
      ++skip_;
    return true;
  }

  bool close() {
    if (skip_ > 0)
      --skip_;
    else
      frames_.pop_back();
    return true;
  }

  std::vector<RawConnection> connections_;
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;  // depth inside a value that is not read
  Slot slot_ = Slot::kNone;
  std::string* text_ = nullptr;
  std::int64_t* count_ = nullptr;
  ListKind list_ = ListKind::kNone;
  bool isObject_ = false;
  std::string syntax_;
};

// `s` as a JSON string, escaped as nlohmann's dump escapes it.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // the start of the run not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // The run after the last escape.
  out.append(s, plain);
  out += '"';
}

// `,"key":"value"`.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  appendString(out, value);
}

bool isBuiltInOutbound(std::string_view name) {
  constexpr std::array<std::string_view, 3> kNames = {"DIRECT", "REJECT", "REJECT-DROP"};
  // Case-insensitive after trimming: " direct " matches.
  std::string_view trimmed = TrimSpace(name);
  return std::ranges::any_of(kNames,
                             [&](std::string_view n) { return EqualFoldASCII(trimmed, n); });
}

}  // namespace

void to_json(json& j, const ConnectionMetadata& m) {
  j = json{{"network", m.network},
           {"type", m.type},
           {"sourceIP", m.sourceIP},
           {"destinationIP", m.destinationIP},
           {"sourcePort", m.sourcePort},
           {"destinationPort", m.destinationPort},
           {"host", m.host}};
}

void to_json(json& j, const RawConnection& c) {
  j = json{{"id", c.id},         {"metadata", c.metadata},
           {"upload", c.upload}, {"download", c.download},
           {"start", c.start},   {"chains", c.chains},
           {"rule", c.rule},     {"rulePayload", c.rulePayload}};
}

void to_json(json& j, const ConnectionVO& c) {
  to_json(j, static_cast<const RawConnection&>(c));
  j["uploadStr"] = c.uploadStr;
  j["downloadStr"] = c.downloadStr;
  j["durationStr"] = c.durationStr;
}

void AppendJSON(std::string& out, const std::vector<ConnectionVO>& list) {
  // The members in the order of a document's dump (sorted by name).
  out += '[';
  for (const ConnectionVO& c : list) {
    // Comparing addresses marks the first element, which gets no comma.
    if (&c != list.data()) out += ',';
    out += "{\"chains\":[";
    for (const std::string& name : c.chains) {
      if (&name != c.chains.data()) out += ',';
      appendString(out, name);
    }
    out += "],\"download\":";
    // Counts go out as bare numbers.
    out += std::to_string(c.download);
    appendMember(out, "downloadStr", c.downloadStr);
    appendMember(out, "durationStr", c.durationStr);
    appendMember(out, "id", c.id);
    const ConnectionMetadata& m = c.metadata;
    out += ",\"metadata\":{\"destinationIP\":";
    appendString(out, m.destinationIP);
    appendMember(out, "destinationPort", m.destinationPort);
    appendMember(out, "host", m.host);
    appendMember(out, "network", m.network);
    appendMember(out, "sourceIP", m.sourceIP);
    appendMember(out, "sourcePort", m.sourcePort);
    appendMember(out, "type", m.type);
    out += '}';
    appendMember(out, "rule", c.rule);
    appendMember(out, "rulePayload", c.rulePayload);
    appendMember(out, "start", c.start);
    out += ",\"upload\":";
    out += std::to_string(c.upload);
    appendMember(out, "uploadStr", c.uploadStr);
    out += '}';
  }
  out += ']';
}

Result<std::vector<RawConnection>> ParseConnections(std::string_view body) {
  std::vector<RawConnection> list;
  std::string error;
  if (!ConnectionsReader::Read(body, list, error)) return Fail(Error(error));
  return list;
}

Result<std::vector<RawConnection>> FetchConnections(const Context& ctx) {
  Result<std::string> body = clash::GetConnectionsRaw(ctx);
  if (!body) return Fail(body.error());
  return ParseConnections(*body);
}

std::vector<ConnectionVO> ProcessConnections(std::vector<RawConnection> list, WallTime now) {
  std::vector<ConnectionVO> out;
  out.reserve(list.size());
  // The list is taken by value, so its records are moved into the view objects.
  for (RawConnection& c : list) {
    std::string uploadStr = FormatBytes(c.upload);
    std::string downloadStr = FormatBytes(c.download);
    std::string durationStr = FormatDuration(c.start, now);
    ConnectionVO vo{std::move(c), std::move(uploadStr), std::move(downloadStr),
                    std::move(durationStr)};
    out.push_back(std::move(vo));
  }
  return out;
}

bool IsProxyConnection(const RawConnection& c) {
  // No chains: never a proxy connection.
  if (c.chains.empty()) return false;
  // e.g. chains {"DIRECT"} gives false; chains {"node-a"} with rule "Match" gives true.
  return !isBuiltInOutbound(c.chains.front()) && !isBuiltInOutbound(c.rule);
}

}  // namespace tev::traffic
