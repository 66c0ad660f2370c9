#pragma once
// Gateway profiles: ~/.config/robot-pty/config ($XDG_CONFIG_HOME/robot-pty/config),
// an INI file with one section per gateway and an optional default:
//
//   default = lab
//   [lab]
//   gateway = gw.lab.example.org:9443
//   ca = lab-ca.pem                  ; relative paths: to the file's directory
//   cert = ~/.config/robot-pty/me.pem
//   key = ~/.config/robot-pty/me.key
//   token-file = lab.token
//
// The profile is --profile NAME, else $ROBOT_PTY_PROFILE, else the file's
// default; command-line options (and $ROBOT_PTY_GATEWAY) override its values.

#include <string>

#include "cli/options.h"
#include "rpc/error.h"

namespace rpa::cli {

// The config file's path from $XDG_CONFIG_HOME or $HOME (null: unset);
// empty when neither is set.
std::string ConfigPath(const char* xdgConfigHome, const char* home);

// Fills what `o` leaves unset from the chosen profile of the file at
// `path`. A missing file is no error unless a profile was asked for by
// name. Errors name the file, the line or the profile.
rpc::Error ApplyProfile(const std::string& path, const char* envProfile, const char* home, Options* o);

}  // namespace rpa::cli
