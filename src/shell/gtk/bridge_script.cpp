#include "shell/gtk/bridge_script.h"

namespace qnl::shell {

// The reply channel of the message handler can only reject with an Error carrying a text,
// so every answer arrives as {ok, value} and is settled here with the value itself.
const char* const kBridgeScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.qnlHost;
  if (!channel || window.__QNL_HOST__) return;
  const post = channel.postMessage.bind(channel);
  const { parse, stringify } = JSON;
  function invoke(command, args) {
    let message;
    try {
      message = stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(`invalid args for command \`${String(command)}\`: not JSON`);
    }
    return post(message).then((text) => {
      const answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }
  Object.defineProperty(window, '__QNL_HOST__', {
    value: Object.freeze({ invoke }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();)JS";

}  // namespace qnl::shell
