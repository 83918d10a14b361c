import QtQuick 2.15
import QtQml.Models 2.15

// A delegate model that shows only the items its filter accepts. Both functions
// may be replaced; the default ones accept everything. Order is the model's own.
DelegateModel {
    id: root

    property var lessThan: function (left, right) { return true; }
    property var filterAcceptsItem: function (item) { return true; }

    // Every item goes back to the default group; the accepted ones then join the
    // "visible" group in model order, so the view shows just them.
    function update() {
        if (items.count > 0)
            items.setGroups(0, items.count, "items");

        const accepted = [];
        for (let i = 0; i < items.count; ++i) {
            const item = items.get(i);
            if (filterAcceptsItem(item.model))
                accepted.push(item);
        }
        for (let j = 0; j < accepted.length; ++j) {
            const item = accepted[j];
            item.inVisible = true;
            if (item.visibleIndex !== j)
                visibleItems.move(item.visibleIndex, j, 1);
        }
    }

    items.onChanged: update()
    onLessThanChanged: update()
    onFilterAcceptsItemChanged: update()

    groups: DelegateModelGroup {
        id: visibleItems
        name: "visible"
    }
    filterOnGroup: "visible"
}
