// Window transport: a call is a message to the window's call handler, whose
// reply is the answer text. The window delivers event batches itself through
// kelvo.__events. Without the handler the page is not in the window.
var handlers = window.webkit && window.webkit.messageHandlers;
var handler = handlers && handlers[callHandler];
if (handler) {
  kelvoBridge(methods, function (request) {
    return handler.postMessage(request);
  });
}
