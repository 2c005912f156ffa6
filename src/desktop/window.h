#pragma once

// The window of `pelmar-desktop`: the tunnel's state, the sign-in form, the
// account's servers, and the controller's replies, kept up to date by a
// status request once a second.

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "desktop/state_view.h"

namespace pelmar::desktop {

class DesktopWindow {
 public:
  DesktopWindow(GtkApplication* app, const Env& env);
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  void present();
  // Called whenever what the window shows has changed (the status icon
  // follows it).
  void onChange(std::function<void()> listener) { listener_ = std::move(listener); }

  const Observation& seen() const { return seen_; }
  bool signedIn() const { return signedIn_; }
  // The actions the window and the status icon's menu share.
  void connectTo(const std::string& serverID);
  void disconnect();
  // Whether closing the window hides it (a status icon can open it again)
  // rather than ending the program.
  void keepOnClose(bool keep) { keepOnClose_ = keep; }

 private:
  const Env& env_;
  struct Poll;
  void build();
  void startPoll();
  void finishPoll(Poll& poll);
  void render();
  void renderServers();
  // A line under the state; a trouble also offers the checks.
  void showMessage(const std::string& text, bool trouble = false);
  void signIn();
  void signOut();
  void startController();
  // Runs one of the `pelmar` commands off the main loop; a failure is shown
  // after failedPrefix. accountChanges: the servers are asked for again.
  void runPelmar(const char* busy, const char* failedPrefix, std::function<Result<void>()> work, bool accountChanges);
  void checkComputer();

  GtkApplication* app_;
  GtkWidget* window_ = nullptr;
  GtkWidget* mark_ = nullptr;
  GtkWidget* state_ = nullptr;
  GtkWidget* session_ = nullptr;
  GtkWidget* message_ = nullptr;
  GtkWidget* signInBox_ = nullptr;
  GtkWidget* username_ = nullptr;
  GtkWidget* password_ = nullptr;
  GtkWidget* code_ = nullptr;
  GtkWidget* signInButton_ = nullptr;
  GtkWidget* serversBox_ = nullptr;
  GtkWidget* serverRows_ = nullptr;
  GtkWidget* disconnect_ = nullptr;
  GtkWidget* signOut_ = nullptr;
  GtkWidget* start_ = nullptr;
  GtkWidget* checks_ = nullptr;
  GtkWidget* doctor_ = nullptr;

  Observation seen_;
  Mark drawnMark_ = Mark::kGrey;
  bool polling_ = false;
  unsigned polls_ = 0;
  bool signingIn_ = false;
  bool trouble_ = false;
  bool keepOnClose_ = false;
  bool signedIn_ = false;
  std::string sessionUser_;
  std::string serversFor_;
  std::string renderedServers_;
  std::function<void()> listener_;
};

}  // namespace pelmar::desktop
