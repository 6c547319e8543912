// Window drag regions: a primary press on a region whose drag property is
// "drag" moves the window. Controls never do, nor does anything marked
// "no-drag" (the property is inherited, so a marked container marks its
// content).
var handlers = window.webkit && window.webkit.messageHandlers;
var windowHandler = handlers && handlers[windowHandlerName];
if (windowHandler) {
  var controls = 'button, a[href], input, select, textarea, dialog, summary, option, ' +
                 '[role="button"], [contenteditable]:not([contenteditable="false"])';
  var dragRegion = function (event) {
    var el = event.target;
    if (el && el.nodeType !== 1) el = el.parentElement;
    if (!el || el.closest(controls) || el.isContentEditable) return false;
    var style = getComputedStyle(el);
    if (style.getPropertyValue(dragProperty).trim() !== 'drag') return false;
    // A press on a scroll bar scrolls.
    var box = el.getBoundingClientRect();
    if (el.scrollHeight > el.clientHeight && event.clientX - box.left >= el.clientLeft + el.clientWidth)
      return false;
    if (el.scrollWidth > el.clientWidth && event.clientY - box.top >= el.clientTop + el.clientHeight)
      return false;
    return true;
  };
  window.addEventListener('mousedown', function (event) {
    if (event.button === 0 && event.detail < 2 && dragRegion(event)) windowHandler.postMessage('drag');
  }, true);
}
