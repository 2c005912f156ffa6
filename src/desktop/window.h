#pragma once

// The window of `pelmar-desktop`: the tunnel's state, the sign-in form, the
// account's servers, and the controller's replies, kept up to date by a
// status request once a second. What it shows is computed by the window
// model (window_model.h); the widgets here only draw it.

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "desktop/window_model.h"

namespace pelmar::desktop {

class DesktopWindow {
 public:
  DesktopWindow(GtkApplication* app, const Env& env);
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  void present();
  bool visible() const;
  // Called whenever what the window shows has changed, with the view before
  // and after (the status icon and the notifications follow it).
  void onChange(std::function<void(const WindowView&, const WindowView&)> listener) { listener_ = std::move(listener); }

  const WindowView& view() const { return view_; }
  bool signedIn() const { return in_.signedIn; }
  // The actions the window, the status icon's menu and the notifications
  // share.
  void act(Act action, const std::string& serverID = {});
  // Opens the window with the sign-in form's focus.
  void showSignIn();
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
  void applyFocus();
  GtkWidget* widgetFor(Control c, const std::string& server);
  void connectTo(Act action, const std::string& serverID);
  void disconnect();
  void cancel();
  void signIn();
  // Runs one of the `pelmar` commands off the main loop as action.
  // accountChanges: the servers are asked for again.
  void runPelmar(Act action, const std::string& server, std::function<Result<void>()> work, bool accountChanges);
  void checkComputer();
  void used(Control c, const std::string& server = {});
  void failed(Act action, const std::string& server, const std::string& text);
  void readFormState();
  void toggleAutostart();

  GtkApplication* app_;
  GtkWidget* window_ = nullptr;
  GtkWidget* mark_ = nullptr;
  GtkWidget* state_ = nullptr;
  GtkWidget* session_ = nullptr;
  GtkWidget* connection_ = nullptr;
  GtkWidget* autostart_ = nullptr;
  gulong autostartHandler_ = 0;
  GtkWidget* message_ = nullptr;
  GtkWidget* nextStep_ = nullptr;
  GtkWidget* details_ = nullptr;
  GtkWidget* detailsText_ = nullptr;
  GtkWidget* signInBox_ = nullptr;
  GtkWidget* username_ = nullptr;
  GtkWidget* password_ = nullptr;
  GtkWidget* code_ = nullptr;
  GtkWidget* signInButton_ = nullptr;
  GtkWidget* serversBox_ = nullptr;
  GtkWidget* serverRows_ = nullptr;
  GtkWidget* disconnect_ = nullptr;
  GtkWidget* cancel_ = nullptr;
  GtkWidget* signOut_ = nullptr;
  GtkWidget* checks_ = nullptr;
  GtkWidget* checksBox_ = nullptr;
  GtkWidget* checksText_ = nullptr;

  WindowInput in_;
  WindowView view_;
  Mark drawnMark_ = Mark::kGrey;
  bool polling_ = false;
  unsigned polls_ = 0;
  bool keepOnClose_ = false;
  bool cancelling_ = false;
  std::string serversFor_;
  std::string upServer_;
  std::string renderedServers_;
  std::string announced_;
  // The focus is to be placed where the view says at the next drawing.
  bool placeFocus_ = true;
  std::map<std::string, GtkWidget*> rowButtons_;
  std::function<void(const WindowView&, const WindowView&)> listener_;
};

}  // namespace pelmar::desktop
