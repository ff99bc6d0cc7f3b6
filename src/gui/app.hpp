// The window: remote proxy, server list, the start/stop button and the
// Messages panel.
#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "logger/message_log.hpp"
#include "manager/socks_server_manager.hpp"

class QApplication;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace hollowgate::gui {

inline constexpr const char* kTitleStopped = "Hollowgate [proxy stopped]";
inline constexpr const char* kTitleStarted = "Hollowgate [proxy started]";

class App {
public:
    explicit App(manager::SocksServerManager& manager);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Builds and runs the window; returns once it has been closed.
    void Run();

    // A line the Messages panel shows as an error when the window opens:
    // what the program found wrong as it started.
    void ReportAtStart(std::string message);

    // The window without its event loop: renderGui's steps up to showing it.
    // Needs a QApplication.  Tests drive the window from here.
    void BuildWindow();

    void startProxy(const std::string& proxyText, const std::string& listText, const logger::MessageCallback& logsCallback);
    void stopProxy(const logger::MessageCallback& logsCallback);

    // What tests look at.
    QWidget* Window() const { return window; }
    QLineEdit* ProxyEntry() const { return proxyURLEntry; }
    QPlainTextEdit* ServerListEntry() const { return shadowsocksURLEntry; }
    QPushButton* Button() const { return startStopButton; }
    QPlainTextEdit* MessagesPanel() const { return textArea_; }
    bool ProxyStarted() const { return proxyStarted; }

private:
    void renderGui();
    void OnTap();
    void SetRunning(bool running);

    bool proxyStarted = false;
    manager::SocksServerManager& socksServerManager;
    QWidget* window = nullptr;
    QLineEdit* proxyURLEntry = nullptr;
    QPlainTextEdit* shadowsocksURLEntry = nullptr;
    QPushButton* startStopButton = nullptr;
    QPlainTextEdit* textArea_ = nullptr;
    std::unique_ptr<QWidget> windowOwner_;
    // Shared with the service's callbacks, which may still be called after
    // the window is gone.
    std::shared_ptr<logger::MessageLog> messageLog_;
    logger::MessageCallback logsCallback_;
    std::vector<std::string> startErrors_;
};

}  // namespace hollowgate::gui
