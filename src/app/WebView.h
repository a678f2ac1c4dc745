// The web view's binding to the program (--web): takes the machine's
// triangles from the scene once, hands the web server what each tick
// changed, and steps the shared parameters for the page's buttons as an
// overlay click does. Runs on the application's thread only; the server
// (src/web) runs on its own.
#pragma once

#include <string>

struct WebViewSettings {
  int port = 0;          // --web PORT; 0: no web view
  bool control = false;  // --web-control
  bool closedGroup = false;  // a token is required
};

// Binds the port and starts the server, at start-up, before the group is
// joined: a port in use must end the program before the class starts, not
// after SPACE. Browsers that come this early wait for the scene. False,
// with one line on standard error naming the port and what to do, when the
// port cannot be bound.
bool openWebView(const WebViewSettings &settings);

// Publishes the scene to the server opened by openWebView (opening it
// first if it was not), once the scene, the particles and the overlay
// exist and the camera shows the start view. Prints the address to open on
// standard output ("Open http://HOST:PORT/ in a browser to watch this
// group."), HOST being hostText. False, with a line on standard error,
// when the port cannot be bound.
bool startWebView(const WebViewSettings &settings, const std::string &hostText);

// Called by the tick after the group processed its traffic: the frame for
// the browsers, the group when it changed, and the page's control clicks.
// Does nothing without a web view.
void feedWebView();

// Where the page's control clicks go instead of the group: a replay's
// player takes them. handler returns true for a label it took; null
// restores the group's controls.
void setWebControlHandler(bool (*handler)(const std::string &label));

// Stops the server and closes every browser's connection.
void stopWebView();

// A console line about the group (a computer joined, left or was lost), for
// the page's list. Kept whether or not a web view runs.
void noteGroupEvent(const std::string &line);

// The address this machine is reached at: the first interface that is up
// and not loopback, else loopback.
std::string thisMachineAddress();
