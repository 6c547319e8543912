// The page bridge core, the same for every transport: the desktop window,
// the test harness and the page tests' stand-in. It binds window.kelvo.App,
// one promise-returning function per bound method, and window.kelvo.EventsOn.
//
//   kelvoBridge(methods, send)
//     methods  the bound method names
//     send     (request) -> promise of the answer text; the request is the
//              text {"method": name, "args": [...]}, the answer the text
//              {"result": value} or {"error": message}
//
// Events enter through kelvo.__events(batch): the text of a list of
// [name, payload text] pairs in the order they were sent, an empty payload
// text meaning no data.
function kelvoBridge(methods, send) {
  'use strict';
  var kelvo = window.kelvo || {};
  var subscribers = Object.create(null);
  var app = {};

  function answerOf(text) {
    var answer = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw new Error(answer.error);
    return answer.result;
  }

  methods.forEach(function (name) {
    app[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      try {
        return Promise.resolve(send(JSON.stringify({ method: name, args: args }))).then(answerOf);
      } catch (e) {
        return Promise.reject(e);
      }
    };
  });

  kelvo.App = Object.freeze(app);

  kelvo.EventsOn = function (name, fn) {
    var list = subscribers[name] || (subscribers[name] = []);
    var entry = { fn: fn };
    list.push(entry);
    return function () {
      var i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    };
  };

  Object.defineProperty(kelvo, '__events', {
    configurable: true,
    value: function (batch) {
      JSON.parse(batch).forEach(function (item) {
        var list = subscribers[item[0]];
        if (!list || !list.length) return;
        var data = item[1] === '' ? null : JSON.parse(item[1]);
        // A failing subscriber neither stops the others nor the batch.
        list.slice().forEach(function (entry) {
          try {
            entry.fn(data);
          } catch (e) {
            setTimeout(function () { throw e; });
          }
        });
      });
    },
  });

  window.kelvo = kelvo;
  return kelvo;
}
