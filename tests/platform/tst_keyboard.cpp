// The on-screen keyboard stand-in as the settings pages use it: the input-method
// plugin and the QtQuick.FreeVirtualKeyboard module from the build tree, a text
// field and an InputPanel shown while the input method is, everything driven by
// taps on the window.

#include "common/Timeouts.h"
#include "ui/QuickTree.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QQmlApplicationEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopedPointer>
#include <QtTest>

namespace {

// The panel's visible follows Qt.inputMethod.visible, so hiding the input method hides the panel
// too. The counters and hideKeyboard() sit on the root so that C++ can reach them by property and
// by invokeMethod. The button has StrongFocus so that a tap on it takes the focus from the field.
const char* const kWindow = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.FreeVirtualKeyboard 1.0

Window {
    width: 640
    height: 480
    visible: true
    property int finishedCount: 0
    property int acceptedCount: 0
    function hideKeyboard() { Qt.inputMethod.hide() }

    TextField {
        objectName: "field"
        x: 20; y: 20; width: 300
        onEditingFinished: finishedCount++
        onAccepted: acceptedCount++
    }
    Button {
        objectName: "button"
        x: 340; y: 20
        text: "Other"
        focusPolicy: Qt.StrongFocus
    }
    InputPanel {
        objectName: "panel"
        y: parent.height - height
        visible: Qt.inputMethod.visible
    }
}
)";

} // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so each case
// starts with a new window, an empty focused field and the panel up.
class TestKeyboard : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void panelFillsWidth();
    void keysType_data();
    void keysType();
    void enterFinishesAndHides();
    void hiddenFromQml();
    void focusOnNonTextHides();

private:
    QQuickItem* item(const QString& name);
    void tap(const QString& name);
    void tapKeys(const QStringList& keys);
    bool panelShown();

    QScopedPointer<QQmlApplicationEngine> mEngine;
    // Borrowed from mEngine, which destroys its root objects with itself.
    QQuickWindow* mWindow = nullptr;
    // Filled by the lambda connected in init() and judged in cleanup(), so a QML warning at any
    // point of a test fails it.
    QList<QQmlError> mWarnings;
};

void TestKeyboard::init() {
    mEngine.reset(new QQmlApplicationEngine);
    mWarnings.clear();
    // Connected before loadData(), so that warnings raised while the window is being built are
    // caught as well.
    connect(mEngine.data(), &QQmlEngine::warnings, this,
            [this](const QList<QQmlError>& warnings) { mWarnings += warnings; });
    mEngine->loadData(kWindow);
    // A document that fails to load leaves no root object; checking here keeps first() off an
    // empty list.
    QCOMPARE(mEngine->rootObjects().size(), 1);
    mWindow = qobject_cast<QQuickWindow*>(mEngine->rootObjects().first());
    QVERIFY(mWindow);
    QVERIFY(QTest::qWaitForWindowExposed(mWindow));
    // Hidden before the tap and shown after it: this proves that the tap raised the panel.
    QVERIFY(!panelShown());

    tap("field");
    QTRY_VERIFY_WITH_TIMEOUT(panelShown(), Timeouts::Prompt);
    QVERIFY(item("field")->hasActiveFocus());
}

void TestKeyboard::cleanup() {
    // The panel's bindings hold for every size it was given.
    for (const QQmlError& warning : mWarnings)
        QFAIL(qPrintable(warning.toString()));
    mEngine.reset();
    mWindow = nullptr;
    // One application, one input method: the next window starts hidden.
    QGuiApplication::inputMethod()->hide();
}

// Gives null with a warning for an unknown name: QVERIFY returns without a value, so it cannot be
// used in a function that returns one.
QQuickItem* TestKeyboard::item(const QString& name) {
    QQuickItem* found = findItem(mWindow->contentItem(), name);
    if (!found)
        qWarning() << "no item" << name;
    return found;
}

void TestKeyboard::tap(const QString& name) {
    QQuickItem* target = item(name);
    QVERIFY(target);
    // Items hold positions relative to their parents, while the click needs window coordinates.
    // The field, at x 20 and 300 wide, is clicked at x 170.
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(mWindow, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void TestKeyboard::tapKeys(const QStringList& keys) {
    for (const QString& key : keys) {
        tap(QStringLiteral("key_") + key);
        // A failed QVERIFY in tap() returns from tap() alone, so the loop has to stop itself.
        if (QTest::currentTestFailed())
            return;
    }
}

bool TestKeyboard::panelShown() {
    QQuickItem* panel = item("panel");
    return QGuiApplication::inputMethod()->isVisible() && panel && panel->isVisible();
}

void TestKeyboard::panelFillsWidth() {
    QQuickItem* panel = item("panel");
    QCOMPARE(panel->width(), mWindow->contentItem()->width());
    QCOMPARE(panel->height(), 250.0);
    // Every key lies inside the panel.
    for (const char* key :
         {"key_1", "key_0", "key_dot", "key_backspace", "key_enter", "key_shift", "key_space"}) {
        QQuickItem* k = item(QString::fromLatin1(key));
        QVERIFY2(k, key);
        // A key's x and y are relative to its own parent, so its rectangle is mapped into the
        // panel's coordinates before the two are compared.
        const QRectF area = k->mapRectToItem(panel, QRectF(0, 0, k->width(), k->height()));
        QVERIFY2(QRectF(0, 0, panel->width(), panel->height()).contains(area), key);
    }
}

void TestKeyboard::keysType_data() {
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("text");
    QTest::newRow("address") << QStringList{"1", "9", "2", "dot", "1", "6", "8"} << "192.168";
    QTest::newRow("backspace removes one")
        << QStringList{"1", "9", "2", "dot", "1", "6", "8", "backspace"} << "192.16";
    QTest::newRow("backspace on empty") << QStringList{"backspace", "a"} << "a";
    // Shift capitalises the g and is then spent, leaving "ate" small. The keys are found by the
    // same lower-case names while shift is on.
    QTest::newRow("shift for one letter") << QStringList{"shift", "g", "a", "t", "e"} << "Gate";
    QTest::newRow("shift pressed twice") << QStringList{"shift", "shift", "q"} << "q";
    // The digit uses up the shift though it has no capital, so the z after it stays small.
    QTest::newRow("shift spent on a digit") << QStringList{"shift", "7", "z"} << "7z";
    QTest::newRow("space") << QStringList{"a", "space", "b"} << "a b";
}

void TestKeyboard::keysType() {
    QFETCH(QStringList, keys);
    QFETCH(QString, text);
    tapKeys(keys);
    QCOMPARE(item("field")->property("text").toString(), text);
    // The keys never take the focus or the panel away.
    QVERIFY(item("field")->hasActiveFocus());
    QVERIFY(panelShown());
}

void TestKeyboard::enterFinishesAndHides() {
    tapKeys({"4", "2"});
    // A text field also finishes editing when it loses the focus, so 0 here shows that the digit
    // keys left the focus alone.
    QCOMPARE(mWindow->property("finishedCount").toInt(), 0);
    tap("key_enter");
    QCOMPARE(mWindow->property("acceptedCount").toInt(), 1);
    QCOMPARE(mWindow->property("finishedCount").toInt(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!panelShown(), Timeouts::Prompt);
    // panelShown() is false as soon as either the input method or the panel is hidden, so the
    // panel is checked by itself.
    QVERIFY(!item("panel")->isVisible());
    QCOMPARE(item("field")->property("text").toString(), QStringLiteral("42"));

    // A new tap on the field brings it back.
    tap("field");
    QTRY_VERIFY_WITH_TIMEOUT(panelShown(), Timeouts::Prompt);
}

void TestKeyboard::hiddenFromQml() {
    QVERIFY(QMetaObject::invokeMethod(mWindow, "hideKeyboard"));
    QTRY_VERIFY_WITH_TIMEOUT(!item("panel")->isVisible(), Timeouts::Prompt);
    QVERIFY(!QGuiApplication::inputMethod()->isVisible());
}

void TestKeyboard::focusOnNonTextHides() {
    tap("button");
    QVERIFY(item("button")->hasActiveFocus());
    QTRY_VERIFY_WITH_TIMEOUT(!item("panel")->isVisible(), Timeouts::Prompt);
    QVERIFY(!QGuiApplication::inputMethod()->isVisible());
}

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
