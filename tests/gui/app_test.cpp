// The window under Qt Test: its texts, looks and the toggle, driven like a
// user would.  Binds port 8000, under a ctest lock on that port.
#include "gui/app.hpp"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "gui/default_servers.hpp"

#ifdef Q_OS_WIN
#include <windows.h>  // after Asio's winsock2.h
#endif

using namespace hollowgate;

class AppTest : public QObject {
    Q_OBJECT

private:
    // The panel's lines without their times, newest first.
    static QStringList Messages(gui::App& app) {
        QStringList out;
        for (const QString& line : app.MessagesPanel()->toPlainText().split('\n', Qt::SkipEmptyParts)) {
            out << QString(line).replace(QRegularExpression("^\\[(\\w+)\\] \\d\\d:\\d\\d:\\d\\d - "), "[\\1] ");
        }
        return out;
    }
    static void Tap(gui::App& app) { QTest::mouseClick(app.Button(), Qt::LeftButton); }
    // What a screen reader is told about a widget.
    static QString AccessibleText(QWidget* w, QAccessible::Text t) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        return a != nullptr ? a->text(t) : QString("<no accessible interface>");
    }

    // WCAG's contrast of two colours, from their relative luminance.
    static double Contrast(const QColor& a, const QColor& b) {
        auto luminance = [](const QColor& c) {
            auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
        };
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    }
    // The caption's contrast on the button as drawn: the fill is the
    // commonest colour, the caption the pixel that stands out most from it.
    static double DrawnContrast(const QImage& image) {
        std::map<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
        }
        const QColor fill(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
        double most = 1;
        for (const auto& [rgb, n] : counts) most = std::max(most, Contrast(fill, QColor(rgb)));
        return most;
    }
    // Shown and holding the keyboard, as after the user clicked on it.
    static bool ShowActive(gui::App& app) {
        app.Window()->show();
        app.Window()->activateWindow();
        return QTest::qWaitForWindowActive(app.Window());
    }
    static void Settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    // A loopback port nobody listens on: connections to it are refused.
    static quint16 RefusingPort() {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost)) return 0;
        return probe.serverPort();
    }
    // A local client's CONNECT to host:port through the service on 8000:
    // what came back (the method's answer and the reply), in hex.
    static QByteArray Reply(const QByteArray& host, quint16 port) {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, manager::kLocalServicePort);
        if (!client.waitForConnected(5000)) return "no connection: " + client.errorString().toUtf8();
        client.write(QByteArray::fromHex("050100050100") + char(3) + char(host.size()) + host + char(port >> 8) + char(port & 0xFF));
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (got.size() < 12 && client.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 20000) {
            client.waitForReadyRead(100);
            got += client.readAll();
        }
        got += client.readAll();
        return got.toHex();
    }

private slots:
    void initialWindow() {
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.BuildWindow();
        app.Window()->show();
        QCOMPARE(app.Window()->windowTitle(), QString("Hollowgate [proxy stopped]"));
        // Under wine, the style of the Windows version it plays (each run says which).
        if (const auto style = qEnvironmentVariable("HOLLOWGATE_EXPECT_STYLE"); !style.isEmpty())
            QCOMPARE(QApplication::style()->name(), style);

        QStringList order;
        auto* layout = app.Window()->layout();
        QCOMPARE(layout->count(), 8);
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* w = layout->itemAt(i)->widget();
            if (auto* l = qobject_cast<QLabel*>(w)) order << "label:" + l->text();
            if (auto* e = qobject_cast<QLineEdit*>(w)) order << "entry:" + e->text();
            if (auto* b = qobject_cast<QPushButton*>(w)) order << "button:" + b->text();
            if (auto* t = qobject_cast<QPlainTextEdit*>(w))
                order << "text:" + QString::number(t->toPlainText().count('\n') + !t->toPlainText().isEmpty());
        }
        QCOMPARE(order, (QStringList{"label:Local proxy will be available as socks5://127.0.0.1:8000",
                                     "label:Remote proxy url:", "entry:1.1.1.1:12324:username:password",
                                     "label:Shadowsocks urls:", "text:50", "button:Start proxy", "label:Messages:", "text:0"}));
        QVERIFY(qobject_cast<QLabel*>(layout->itemAt(0)->widget())->font().bold());
        QCOMPARE(app.ServerListEntry()->toPlainText(), QString::fromUtf8(gui::kDefaultServerList.data()));
        QVERIFY(!app.ServerListEntry()->toPlainText().endsWith('\n'));
        QCOMPARE(app.ServerListEntry()->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(app.MessagesPanel()->lineWrapMode(), QPlainTextEdit::NoWrap);
        // Four and eight lines visible; the panel is twice the list's text height.
        const int line = app.ServerListEntry()->fontMetrics().lineSpacing();
        QVERIFY(app.ServerListEntry()->viewport()->height() >= 4 * line);
        QVERIFY(app.ServerListEntry()->height() < 6 * line + 24);
        QVERIFY(app.MessagesPanel()->viewport()->height() >= 8 * line);
        QVERIFY(app.MessagesPanel()->height() < 10 * line + 24);

        // Fixed size: the window cannot be made larger or smaller.
        const QSize size = app.Window()->size();
        QCOMPARE(app.Window()->minimumSize(), size);
        QCOMPARE(app.Window()->maximumSize(), size);
        // Nothing offers to change the size: no maximise button, and on
        // Windows no sizing border on the native window.
        QVERIFY(!(app.Window()->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(app.Window()->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(app.Window()->windowFlags() & Qt::WindowCloseButtonHint);
#ifdef Q_OS_WIN
        if (QGuiApplication::platformName() == "windows") {
            const auto style = GetWindowLongPtrW(reinterpret_cast<HWND>(app.Window()->winId()), GWL_STYLE);
            QCOMPARE(style & (WS_MAXIMIZEBOX | WS_THICKFRAME), 0);
            QVERIFY(style & WS_MINIMIZEBOX);
            QVERIFY(style & WS_SYSMENU);
        }
#endif
        // A long server line does not widen the window.
        app.ServerListEntry()->setPlainText(QString(2000, 'x'));
        QCoreApplication::processEvents();
        QCOMPARE(app.Window()->size(), size);
    }

    // What a screen reader finds: every control named by its caption (the
    // caption's buddy), described where the form helps, with its role; the
    // window named as its title; Tab from the remote proxy through the list
    // and the button to the panel.
    void controlsAreNamedForScreenReaders() {
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.BuildWindow();
        app.Window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.Window()));

        struct Expected {
            QWidget* control;
            QString caption, name, description;
            QAccessible::Role role;
        };
        const Expected expected[] = {
            {app.ProxyEntry(), "Remote proxy url:", "Remote proxy url", "host:port:user:password", QAccessible::EditableText},
            {app.ServerListEntry(), "Shadowsocks urls:", "Shadowsocks urls", "One ss:// URL per line", QAccessible::EditableText},
            {app.Button(), "", "Start proxy", "", QAccessible::Button},
            {app.MessagesPanel(), "Messages:", "Messages", "Newest line first", QAccessible::EditableText},
        };
        const auto labels = app.Window()->findChildren<QLabel*>();
        for (const auto& e : expected) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(e.control);
            QVERIFY2(a != nullptr, qPrintable(e.name));
            QCOMPARE(a->text(QAccessible::Name), e.name);
            QCOMPARE(a->text(QAccessible::Description), e.description);
            QCOMPARE(a->role(), e.role);
            if (e.caption.isEmpty()) continue;
            const auto buddyOf = std::find_if(labels.begin(), labels.end(), [&](QLabel* l) { return l->buddy() == e.control; });
            QVERIFY2(buddyOf != labels.end(), qPrintable(e.name + " has no caption as its buddy"));
            QCOMPARE((*buddyOf)->text(), e.caption);
        }
        QCOMPARE(AccessibleText(app.Window(), QAccessible::Name), QString("Hollowgate [proxy stopped]"));

        QWidget* w = app.ProxyEntry();
        for (QWidget* next : {static_cast<QWidget*>(app.ServerListEntry()), static_cast<QWidget*>(app.Button()),
                              static_cast<QWidget*>(app.MessagesPanel())}) {
            do { w = w->nextInFocusChain(); } while (w->focusPolicy() == Qt::NoFocus);
            QCOMPARE(w, next);
        }
    }

    // What a user sees: each entry and the button paint their text inside
    // their own box.  (A fallback font with very tall glyph boxes once put
    // the one-line entry's text above its top edge, so the text was there
    // but never seen.)
    void textIsDrawnInsideEachBox() {
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.BuildWindow();
        app.MessagesPanel()->setPlainText("[info] 12:00:00 - proxy started");
        app.Window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.Window()));

        const std::vector<std::pair<const char*, QWidget*>> boxes{{"remote proxy", app.ProxyEntry()},
                                                                  {"server list", app.ServerListEntry()},
                                                                  {"messages", app.MessagesPanel()},
                                                                  {"button", app.Button()}};
        for (const auto& [name, box] : boxes) {
            // The button's style sheet takes its colours from the window's
            // palette and rewrites the button's own.
            const bool button = box == app.Button();
            const QPalette& palette = button ? app.Window()->palette() : box->palette();
            const QColor ink = palette.color(button ? QPalette::Window : QPalette::Text);
            const QColor paper = palette.color(button ? QPalette::Highlight : QPalette::Base);
            const QImage image = box->grab().toImage();
            // Pixels nearer the text's colour than the background's, away
            // from the frame.
            const auto distance = [](QColor a, QColor b) {
                return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
            };
            int inked = 0;
            for (int y = 3; y < image.height() - 3; ++y) {
                for (int x = 3; x < image.width() - 3; ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    if (distance(pixel, ink) < distance(pixel, paper)) ++inked;
                }
            }
            QVERIFY2(inked >= 40, qPrintable(QString("%1: %2 pixels of text").arg(name).arg(inked)));
        }
    }

    // In both looks the keyboard's focus changes the button plainly (a frame
    // all round), and its caption reads at 4.5:1 or more on its fill.
    void buttonShowsFocusAndReadsClearly() {
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.BuildWindow();
        QVERIFY(ShowActive(app));
        for (bool started : {false, true}) {
            if (started) Tap(app);
            QCOMPARE(app.ProxyStarted(), started);
            // The panel, which stays enabled in both looks, takes the focus.
            app.MessagesPanel()->setFocus(Qt::TabFocusReason);
            Settle();
            QVERIFY(!app.Button()->hasFocus());
            const QImage unfocused = app.Button()->grab().toImage();
            app.Button()->setFocus(Qt::TabFocusReason);
            Settle();
            QVERIFY(app.Button()->hasFocus());
            const QImage focused = app.Button()->grab().toImage();
            QCOMPARE(focused.size(), unfocused.size());
            int changed = 0;
            for (int y = 0; y < focused.height(); ++y) {
                for (int x = 0; x < focused.width(); ++x) changed += focused.pixel(x, y) != unfocused.pixel(x, y) ? 1 : 0;
            }
            QVERIFY2(changed >= 2 * (focused.width() + focused.height()), qPrintable(QString("%1 pixels changed").arg(changed)));
            const double contrast = DrawnContrast(unfocused);
            QVERIFY2(contrast >= 4.5, qPrintable(QString("contrast %1:1").arg(contrast)));
        }
        Tap(app);
    }

    // Space, Return and Enter on the focused button toggle the proxy as a
    // click does.
    void keysOnTheButtonToggle() {
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.BuildWindow();
        QVERIFY(ShowActive(app));
        app.Button()->setFocus(Qt::TabFocusReason);
        bool started = false;
        for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            QTest::keyClick(app.Button(), key);
            started = !started;
            QCOMPARE(app.ProxyStarted(), started);
            QCOMPARE(app.Button()->text(), started ? QString("Stop proxy") : QString("Start proxy"));
        }
    }

    // On a 1366x768 screen Windows offers 100 and 125 %: there the whole
    // window, with a title bar, fits above the taskbar.  (At 150 and 200 %
    // the screens that offer them are larger.)
    void windowFitsASmallScreen() {
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.BuildWindow();
        app.Window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.Window()));
        const double scale = app.Window()->devicePixelRatioF();
        if (scale > 1.25) QSKIP("a 1366x768 screen offers 100 and 125 %");
        constexpr int kTitleAndTaskbar = 32 + 40;  // at 100 %
        const QSize needed = (app.Window()->size() + QSize(0, kTitleAndTaskbar)) * scale;
        QVERIFY2(needed.width() <= 1366 && needed.height() <= 768,
                 qPrintable(QString("%1x%2 pixels at %3").arg(needed.width()).arg(needed.height()).arg(scale)));
        // Fixed-size at every scale.
        QCOMPARE(app.Window()->minimumSize(), app.Window()->maximumSize());
    }

    void startStopStart() {
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.BuildWindow();
        app.Window()->show();

        Tap(app);
        QCOMPARE(app.Window()->windowTitle(), QString("Hollowgate [proxy started]"));
        QCOMPARE(AccessibleText(app.Window(), QAccessible::Name), QString("Hollowgate [proxy started]"));
        QCOMPARE(app.Button()->text(), QString("Stop proxy"));
        QCOMPARE(AccessibleText(app.Button(), QAccessible::Name), QString("Stop proxy"));
        QVERIFY(!app.ProxyEntry()->isEnabled());
        QVERIFY(!app.ServerListEntry()->isEnabled());
        QVERIFY(app.Button()->isEnabled());
        QTRY_COMPARE(Messages(app), (QStringList{"[info] proxy started", "[info] starting proxy"}));

        Tap(app);
        QCOMPARE(app.Window()->windowTitle(), QString("Hollowgate [proxy stopped]"));
        QCOMPARE(app.Button()->text(), QString("Start proxy"));
        QVERIFY(app.ProxyEntry()->isEnabled());
        QVERIFY(app.ServerListEntry()->isEnabled());
        QTRY_COMPARE(Messages(app).mid(0, 2), (QStringList{"[info] proxy stopped", "[info] stopping proxy"}));

        Tap(app);
        QCOMPARE(app.Window()->windowTitle(), QString("Hollowgate [proxy started]"));
        QVERIFY(app.ProxyStarted());
        QTRY_COMPARE(Messages(app).size(), 6);
    }

    void startWhilePortHeld() {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, manager::kLocalServicePort));
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.BuildWindow();
        app.Window()->show();
        Tap(app);
        QCOMPARE(app.Window()->windowTitle(), QString("Hollowgate [proxy stopped]"));
        QCOMPARE(app.Button()->text(), QString("Start proxy"));
        QVERIFY(app.ProxyEntry()->isEnabled());
        QVERIFY(!app.ProxyStarted());
        QTRY_COMPARE(Messages(app).size(), 2);
        QVERIFY2(Messages(app)[0].startsWith("[error] cant listen: "), qPrintable(Messages(app)[0]));
        QCOMPARE(Messages(app)[1], QString("[info] starting proxy"));
    }

    // The failures a user meets most read the same in every display
    // language, and a refused connection is answered as refused: the texts
    // and the reply code must not come from the system's translations.
    void failuresReadTheSameInEveryLanguage() {
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.BuildWindow();
        const quint16 closed = RefusingPort();
        app.ProxyEntry()->setText("127.0.0.1:1080:alice:pw");
        app.ServerListEntry()->setPlainText(QString("ss://chacha20-ietf-poly1305:pw@127.0.0.1:%1").arg(closed));
        Tap(app);
        QVERIFY(app.ProxyStarted());
        QCOMPARE(Reply("example.com", 443), QByteArray("0500"
                                                       "05050001000000000000"));
        QTRY_VERIFY(Messages(app).size() >= 4);
        QCOMPARE(Messages(app)[0], QString("[error] [ERR] socks: Failed to handle request: Connect to example.com (<nil>):443 failed: "
                                           "socks connect tcp 127.0.0.1:1080->example.com:443: connect 127.0.0.1:%1: connection refused")
                                       .arg(closed));
        Tap(app);
        QVERIFY(!app.ProxyStarted());

        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, manager::kLocalServicePort));
        Tap(app);
        QVERIFY(!app.ProxyStarted());
        QTRY_COMPARE(Messages(app).value(0), QString("[error] cant listen: listen tcp 127.0.0.1:8000: bind: address already in use"));
    }

    // A destination the remote proxy cannot reach, through real peers: the
    // test's driver starts ss-server and microsocks and names them in
    // HOLLOWGATE_TEST_SERVER (an ss:// line) and HOLLOWGATE_TEST_PROXY.
    void refusedDestinationReadsTheSame() {
        const QString server = qEnvironmentVariable("HOLLOWGATE_TEST_SERVER"), proxy = qEnvironmentVariable("HOLLOWGATE_TEST_PROXY");
        if (server.isEmpty() || proxy.isEmpty()) QSKIP("run by tests/gui/with_peers.sh");
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.BuildWindow();
        app.ProxyEntry()->setText(proxy);
        app.ServerListEntry()->setPlainText(server);
        Tap(app);
        QVERIFY(app.ProxyStarted());
        const quint16 closed = RefusingPort();
        QCOMPARE(Reply("127.0.0.1", closed), QByteArray("0500"
                                                        "05050001000000000000"));
        QTRY_VERIFY(Messages(app).size() >= 4);
        QCOMPARE(Messages(app)[0], QString("[error] [ERR] socks: Failed to handle request: Connect to 127.0.0.1 (<nil>):%1 failed: "
                                           "socks connect tcp %2->127.0.0.1:%1: unknown error connection refused")
                                       .arg(closed)
                                       .arg(proxy.section(':', 0, 1)));
        Tap(app);
    }

    // What the user typed while stopped is what the next start uses.
    void editsWhileStoppedAreUsed() {
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.BuildWindow();
        app.Window()->show();
        app.ProxyEntry()->clear();
        QTest::keyClicks(app.ProxyEntry(), "abc");
        app.ServerListEntry()->setPlainText("ss://dummy@127.0.0.1:9");
        Tap(app);
        QVERIFY(app.ProxyStarted());
        // A client's request now fails on the text "abc", as typed.
        QCOMPARE(Reply("example.com", 443), QByteArray("0500"
                                                       "05040001000000000000"));
        QTRY_VERIFY(Messages(app).contains("[error] cant parse proxy url: invalid proxy"));
        Tap(app);
    }

    // What the program found wrong as it started is an error line, shown
    // once: starting and stopping do not repeat it.
    void errorFoundAtStartIsShownOnce() {
        const QString line = "[error] the program's folder C:\\Users\\Public\\Hollowgate can be changed";
        manager::SocksServerManager manager;
        gui::App app(manager);
        app.ReportAtStart("the program's folder C:\\Users\\Public\\Hollowgate can be changed");
        app.BuildWindow();
        app.Window()->show();
        QTRY_COMPARE(Messages(app), QStringList{line});
        Tap(app);
        Tap(app);
        QTRY_COMPARE(Messages(app).size(), 5);
        QCOMPARE(Messages(app).count(line), 1);
        QCOMPARE(Messages(app).last(), line);
    }

    // The program's order of going: the window, and the message log it owns,
    // before the running service, with clients connected: idle ones, and
    // ones whose CONNECT waits in the dial (a Shadowsocks server on
    // loopback that takes the tunnel and never answers).  Nothing the
    // service still says may reach the log once it is gone (ASan).
    void closeWithClientsConnected() {
        QTcpServer stall;
        QVERIFY(stall.listen(QHostAddress::LocalHost));
        int dialed = 0;
        connect(&stall, &QTcpServer::newConnection, [&] {
            while (QTcpSocket* tunnel = stall.nextPendingConnection()) {
                connect(tunnel, &QTcpSocket::readyRead, [&dialed, tunnel] {
                    if (!tunnel->property("seen").toBool()) ++dialed;
                    tunnel->setProperty("seen", true);
                    tunnel->readAll();
                });
            }
        });
        const QByteArray request = QByteArray::fromHex(
                                       "050100"
                                       "050100030b") +
                                   "example.com" + QByteArray::fromHex("01bb");
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        {
            manager::SocksServerManager manager;
            {
                gui::App app(manager);
                app.BuildWindow();
                app.ProxyEntry()->setText("127.0.0.1:1080:user:password");
                app.ServerListEntry()->setPlainText(QString("ss://aes-256-gcm:stall@127.0.0.1:%1").arg(stall.serverPort()));
                Tap(app);
                QVERIFY(app.ProxyStarted());
                for (int i = 0; i < 20; ++i) {
                    clients.push_back(std::make_unique<QTcpSocket>());
                    clients.back()->connectToHost(QHostAddress::LocalHost, 8000);
                    QVERIFY(clients.back()->waitForConnected(5000));
                    if (i % 2 == 1) clients.back()->write(request);
                }
                QTRY_COMPARE_WITH_TIMEOUT(dialed, 10, 10000);
            }
        }
        // Everything was cut when the service went.
        for (auto& c : clients) QTRY_COMPARE_WITH_TIMEOUT(c->state(), QAbstractSocket::UnconnectedState, 5000);
    }
};

QTEST_MAIN(AppTest)
#include "app_test.moc"
