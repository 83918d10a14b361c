#pragma once

// Looking into a loaded window through its visual tree: the loaders that a
// repeater makes are not QObject children of anything the window holds.

#include <QQuickItem>
#include <QString>
#include <QStringList>

// The item named `name` at or below `root`, or null.
inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root || root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

// The non-empty texts shown at or below `item`, skipping hidden branches.
inline QStringList visibleTexts(QQuickItem* item) {
    QStringList texts;
    if (!item || !item->isVisible())
        return texts;
    if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty())
        texts.append(item->property("text").toString());
    for (QQuickItem* child : item->childItems())
        texts += visibleTexts(child);
    return texts;
}
