#pragma once
// The gateway's start-up settings: the command line (GNU-style long
// options), the optional INI file with the same names in [gateway], the
// rules that make a set of settings acceptable, and the classification of
// listen addresses as loopback or not. Each setting is written once, in one
// table (GatewaySettings: name, type, default, help, where it lands) that
// the command line, the INI file, -h and the checks all read; Validate adds
// the rules between settings.
//
// Everything here is pure and runs once on the start-up thread; no locks.

#include <chrono>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error.h"

namespace rpa::gateway {

// What the command line and the INI file set, as given. A default-made
// Options holds every setting's default (GatewaySettings); switches are
// off.
struct Options {
  Options();

  std::string robot_listen;
  std::string cert;  // PEM certificate (chain) served on both listeners
  std::string key;   // its PEM private key
  std::string operator_listen;
  std::string robot_allow;      // machine ids allowed to register; empty: any robot
  std::string operator_ca;      // CA for operators' client certificates
  std::string operator_tokens;  // bearer tokens for operators
  // Ask operators to authenticate even on a loopback listener (implied on
  // any other address).
  bool operator_auth = false;
  // Shared sessions (an operator that holds up a session's output is
  // dropped after operator_stall).
  std::string record_dir;        // record every shared session as a cast file here
  bool record_input = false;     // recordings also hold what operators type
  bool record_required = false;  // no session goes on unrecorded
  // Output kept per session and for all together (hub.h); "0": detached
  // sessions are not read.
  std::string scrollback;
  std::string scrollback_total;
  // Limits of the record directory (hub_recording.h); "0": none.
  std::string record_max_bytes;
  std::string record_max_output;
  std::string record_max_age;
  std::string config;  // the INI file the other settings may come from

  // Robots' client certificates: the CA that issues them. Empty: robots are
  // not authenticated (any client that reaches the port may claim an id).
  std::string robot_ca;

  // Operators' rights (policy.h): a YAML policy (empty: every
  // authenticated operator holds every right) and robots' label rules.
  std::string operator_policy;
  std::string robot_labels;
  // Every operator call's audit entry, also as a JSON line in this file.
  std::string audit_log;

  // Limits and timings, as given (parsed by ParseSettings). Durations take
  // a unit: "500ms", "30s", "2m".
  std::string refusal_hold;
  std::string keepalive_time;
  std::string keepalive_timeout;
  std::string liveness_check;
  std::string operator_stall;
  std::string robot_stall;
  std::string max_robots;
  std::string max_robots_per_peer;
  std::string max_identity_bytes;
  std::string max_calls_per_robot;
  std::string max_calls_per_operator;
  std::string max_calls_per_operator_robot;
  std::string call_buffer;
  std::string call_buffer_total;
  std::string auth_pace;
  std::string auth_pace_max;
  std::string max_fleet_robots;
  // Several gateways (directory.h, peer.h): the shared registry
  // ("memory" or empty: this gateway alone; redis[s]://HOST:PORT[/DB]),
  // the file with its credentials and the CA of its TLS certificate, where
  // peers call this gateway, the address published for them (default: the
  // bound --peer-listen address) and the CA their certificates chain to.
  std::string registry;
  std::string registry_auth;
  std::string registry_ca;
  std::string peer_listen;
  std::string peer_advertise;
  std::string peer_ca;
  // Enrolment (enrolment.h): the CA that signs robots' certificates for
  // join tokens, their lifetime, the pace of refused attempts per address,
  // and where a gateway alone keeps tokens and revocations.
  std::string enrol_ca_cert;
  std::string enrol_ca_key;
  std::string enrol_lifetime;
  std::string enrol_pace;
  std::string state_dir;
  std::string peer_names;  // comma-separated; empty: any --peer-ca certificate
  // The browser pages (web/web_server.h): HTTPS on this address; empty: off.
  std::string web_listen;
};

// The limits and timings of Options, parsed. A default-made Settings holds
// the defaults of Options, parsed.
struct Settings {
  Settings();

  std::chrono::milliseconds refusal_hold{};
  std::chrono::milliseconds keepalive_time{};
  std::chrono::milliseconds keepalive_timeout{};
  std::chrono::milliseconds liveness_check{};
  std::chrono::milliseconds operator_stall{};
  std::chrono::milliseconds robot_stall{};
  size_t max_robots = 0;
  size_t max_robots_per_peer = 0;
  size_t max_identity_bytes = 0;
  size_t max_calls_per_robot = 0;
  size_t max_calls_per_operator = 0;
  // One operator's calls to one robot (its share of max_calls_per_robot).
  size_t max_calls_per_operator_robot = 0;
  // A robot's answers waiting for one call, and for all calls together.
  size_t call_buffer = 0;
  size_t call_buffer_total = 0;
  // Wrong operator credentials from one address: the wait after the first,
  // doubled after each further one, up to the second (auth_failures.h).
  std::chrono::milliseconds auth_pace{};
  std::chrono::milliseconds auth_pace_max{};
  size_t max_fleet_robots = 0;
  size_t scrollback = 0;
  size_t scrollback_total = 0;
  uint64_t record_max_bytes = 0;
  uint64_t record_max_output = 0;
  std::chrono::seconds record_max_age{};
};

// How a setting's value reads, and the checks it passes on its own (the
// rules between settings are Validate's).
enum class SettingType {
  // No value on the command line (or =true / =false); in the file true or
  // false (also 1 / 0, yes / no). Off unless given.
  kSwitch,
  // A file, a directory, names, an address to publish: taken as written;
  // whatever opens or uses it says what is wrong.
  kText,
  // A listen address (CheckListenAddress). Empty only where the default
  // is (that listener is then off).
  kListen,
  // memory, redis://HOST:PORT[/DB] or rediss://HOST:PORT[/DB]; empty is
  // memory.
  kRegistry,
  // A number (at most 86400000) with ms, s or m; above zero unless
  // zero_means says what zero does.
  kDuration,
  // A whole number (up to 12 digits); above zero unless zero_means says
  // what zero does.
  kCount,
  // A number with s, m, h or d, or 0.
  kAge,
};

// One setting, with one name on the command line (--NAME) and in the INI
// file's [gateway] section.
struct Setting {
  std::string_view name{};
  SettingType type = SettingType::kText;
  std::string_view arg{};                // the value's name in -h; empty for a switch
  std::string_view default_value{};      // as written on the command line; empty: none
  std::string_view help{};               // -h text; "{default}" stands for default_value
  std::string Options::*text = nullptr;  // where its value lands (all but switches)
  bool Options::*on = nullptr;           // where a switch lands
  // Where the parsed value lands in Settings, for the limits and timings.
  std::chrono::milliseconds Settings::*ms = nullptr;
  size_t Settings::*count = nullptr;
  std::chrono::seconds Settings::*seconds = nullptr;
  // Durations and counts that may be zero: what zero does (empty: zero is
  // refused).
  std::string_view zero_means{};
  bool command_line_only = false;  // not a key of the INI file (--config itself)
};

// Every setting, in the order -h lists them.
std::span<const Setting> GatewaySettings();

// Checks every setting on its own (GatewaySettings: listen addresses, the
// registry's form, durations, counts, ages) and parses the limits and
// timings; the error names the option.
rpc::Error ParseSettings(const Options& options, Settings* out);

// Checks a listen address: "host:port", "[v6]:port", "ipv4:" / "ipv6:"
// forms, or "unix:PATH"; the port a number in 0..65535.
rpc::Error CheckListenAddress(std::string_view option, std::string_view address);

// What the command line asks for: run with `options`, or exit with `status`
// after printing `out` (standard output) and `err` (standard error).
struct CommandLine {
  bool exit = false;
  int status = 0;
  std::string out;
  std::string err;
  Options options;
};

std::string Usage(std::string_view program);

// Parses the arguments after the program name. Options take "--name VALUE"
// or "--name=VALUE" (one dash works too); --operator-auth takes no value
// (or =true / =false); "--" or the first non-option ends parsing, and a
// leftover argument is an error. -h / --help prints the usage (status 0);
// anything unknown prints the error and the usage (status 2). With
// --config, keys of [gateway] in that file fill the options the command
// line did not set; an unreadable file or an unknown key is an error
// (status 2).
CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args);

// Whether the settings can run: a certificate and key (robots only speak
// TLS), and operator authentication wherever it is required. The error
// text says what to add.
rpc::Error Validate(const Options& options);

// Operators must authenticate on any listener that is not loopback, or when
// asked to, or when a means of authentication is configured.
bool OperatorAuthRequired(const Options& options);

// True when a gRPC listen address only accepts local connections:
// 127.0.0.0/8, ::1 (also IPv4-mapped), "localhost"; with or without the
// "ipv4:"/"ipv6:" scheme. Wildcards, other addresses, host names and unix
// sockets are not loopback.
bool IsLoopbackAddress(std::string_view address);

// The address with its port replaced by `port` ("0.0.0.0:0", 4711 ->
// "0.0.0.0:4711"): what the listener is bound to, for the start-up lines.
std::string WithPort(std::string_view address, int port);

}  // namespace rpa::gateway
