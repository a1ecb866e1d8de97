// Shell bridge: injected at document start into every frame of the main window.
// - The top frame forwards "print-pdf" requests of same-origin sub-frames to the native
//   command print_pdf_from_url (the web view cannot print a PDF loaded in a hidden frame).
// - Frames of the embedded document editor ("/web-apps/apps/") get their print frame and
//   their download-as fetch rerouted, and the review panel's layout merged.
(function () {
  'use strict';

  if (window.__tovraneShellBridgeInstalled) {
    return;
  }
  window.__tovraneShellBridgeInstalled = true;

  var SOURCE = 'tovrane-shell-bridge';
  var PRINT_COMMAND = 'print_pdf_from_url';

  // ---- top frame: print requests from sub-frames ----------------------------------------
  if (window.top === window) {
    window.addEventListener('message', function (event) {
      var data = event.data;
      if (data === null || typeof data !== 'object') {
        return;
      }
      if (data.source !== SOURCE || data.type !== 'print-pdf') {
        return;
      }
      // Only sub-frames may ask, and only those of this page's own origin.
      if (event.source === window.top || event.source === null) {
        return;
      }
      if (event.origin !== window.location.origin) {
        return;
      }
      var target;
      try {
        target = new URL(String(data.url));
      } catch (e) {
        return;
      }
      if (target.protocol !== 'https:' && target.protocol !== 'http:') {
        return;
      }
      var internals = window.__DESKTOP_INTERNALS__;
      if (!internals || typeof internals.invoke !== 'function') {
        return;
      }
      Promise.resolve()
        .then(function () {
          return internals.invoke(PRINT_COMMAND, { url: target.href });
        })
        .catch(function (error) {
          console.warn('[tovrane-shell-bridge] print failed', error);
        });
    });
    return;
  }

  // ---- sub-frames: only the document editor's pages -------------------------------------
  var path = window.location.pathname || '';
  if (path.indexOf('/web-apps/apps/') === -1) {
    return;
  }

  // ---- review panel layout (document editor only) ---------------------------------------
  var PANEL_SRC = '/oo-plugins/tovrane-review/panel.html';
  var WIDTH_MARK = 'tovrane-review-default-width-v2';

  function reviewPanelStyle() {
    var box = '.current-plugin-box:has(iframe[src*="' + PANEL_SRC + '"])';
    var header = box + ' > .current-plugin-header';
    var button = header + ' .tools .btn-toolbar';
    return [
      box + ' > .current-plugin-frame { top: 0 !important; padding-top: 0 !important; }',
      header + ' { position: absolute !important; top: 0 !important; left: auto !important;' +
        ' right: 0 !important; width: 72px !important; height: 40px !important;' +
        ' background: transparent !important; border: 0 !important; z-index: 2; }',
      header + ' label { display: none !important; }',
      header + ' .tools { top: 10px !important; right: 12px !important; padding: 0 !important; gap: 4px; }',
      header + ' .tools > * { margin: 0 !important; }',
      button + ' { display: inline-flex !important; align-items: center; justify-content: center;' +
        ' width: 28px !important; min-width: 28px !important; height: 28px !important;' +
        ' padding: 0 !important; border: 0 !important; border-radius: 8px !important;' +
        ' background: transparent !important; color: rgba(10, 10, 10, 0.5) !important;' +
        ' box-shadow: none !important; transition: none !important; }',
      button + ' .icon { fill: #0a0a0a !important; filter: brightness(0) invert(4%) !important;' +
        ' opacity: 0.5 !important; }',
      button + ':hover:not(.disabled) { background: rgba(10, 10, 10, 0.04) !important; }',
      button + ':active:not(.disabled), ' + button + '.active:not(.disabled)' +
        ' { background: rgba(10, 10, 10, 0.08) !important; }',
      button + ':focus-visible { outline: 2px solid #1456f0 !important; outline-offset: -2px !important; }'
    ].join('\n');
  }

  function migratePanelWidth(leftMenu, common) {
    try {
      if (window.localStorage.getItem(WIDTH_MARK) === null) {
        var stored = common.localStorage.getItem('de-mainmenu-width');
        var width = stored === null || stored === undefined ? NaN : Number(stored);
        if (!width || isNaN(width) || width === 300 || width === 440) {
          common.localStorage.setItem('de-mainmenu-width', 400);
          leftMenu.style.width = '400px';
          common.NotificationCenter.trigger('layout:changed', 'leftmenu');
        }
      }
      // From now on a width the user picks (300 included) is kept.
      window.localStorage.setItem(WIDTH_MARK, '1');
    } catch (e) {
      // Storage unavailable: the editor keeps its own behaviour.
    }
  }

  if (path.indexOf('/documenteditor/') !== -1 && typeof MutationObserver === 'function') {
    var merged = false;
    var observer = new MutationObserver(function () {
      if (merged) {
        return;
      }
      var leftMenu = document.getElementById('left-menu');
      var common = window.Common;
      if (!leftMenu || !common || !common.localStorage || !common.NotificationCenter) {
        return;
      }
      if (!document.querySelector('iframe[src*="' + PANEL_SRC + '"]')) {
        return;
      }
      merged = true;
      var style = document.createElement('style');
      style.textContent = reviewPanelStyle();
      (document.head || document.documentElement).appendChild(style);
      migratePanelWidth(leftMenu, common);
      observer.disconnect();
    });
    observer.observe(document, { childList: true, subtree: true });
  }

  // ---- print interception ---------------------------------------------------------------
  var frameProto = window.HTMLIFrameElement && window.HTMLIFrameElement.prototype;
  var srcDescriptor = frameProto && Object.getOwnPropertyDescriptor(frameProto, 'src');
  if (srcDescriptor && srcDescriptor.get && srcDescriptor.set) {
    var nativeSet = srcDescriptor.set;
    Object.defineProperty(frameProto, 'src', {
      configurable: true,
      enumerable: srcDescriptor.enumerable,
      get: srcDescriptor.get,
      set: function (value) {
        if (this.id === 'id-print-frame' && value) {
          var absolute = null;
          try {
            absolute = new URL(String(value), window.location.href).href;
          } catch (e) {
            absolute = null;
          }
          if (absolute) {
            window.top.postMessage({ source: SOURCE, type: 'print-pdf', url: absolute }, '*');
            return;
          }
        }
        nativeSet.call(this, value);
      }
    });
  }

  // ---- download rerouting ---------------------------------------------------------------
  function downloadThroughAnchor(href) {
    var anchor = document.createElement('a');
    anchor.href = href;
    anchor.setAttribute('download', '');
    anchor.style.display = 'none';
    (document.body || document.documentElement).appendChild(anchor);
    anchor.click();
    anchor.remove();
  }

  function hookNamespace(namespace) {
    if (namespace === null || typeof namespace !== 'object') {
      return;
    }
    if (namespace.__tovraneGetFileHooked) {
      return;
    }
    try {
      Object.defineProperty(namespace, '__tovraneGetFileHooked', { value: true, enumerable: false });
      var editorGetFile = namespace.getFile;
      var wrapper = function (url) {
        var resolved = null;
        try {
          resolved = new URL(String(url), window.location.href);
        } catch (e) {
          resolved = null;
        }
        // A cross-origin link would navigate the editor frame away: leave it to the editor.
        if (!resolved || resolved.origin !== window.location.origin) {
          return editorGetFile.apply(this, arguments);
        }
        downloadThroughAnchor(resolved.href);
      };
      Object.defineProperty(namespace, 'getFile', {
        configurable: true,
        enumerable: true,
        get: function () {
          return typeof editorGetFile === 'function' ? wrapper : editorGetFile;
        },
        set: function (value) {
          editorGetFile = value;
        }
      });
    } catch (e) {
      // A namespace that cannot be hooked keeps the editor's own download.
    }
  }

  var ascCommon = window.AscCommon;
  hookNamespace(ascCommon);
  try {
    Object.defineProperty(window, 'AscCommon', {
      configurable: true,
      enumerable: true,
      get: function () {
        return ascCommon;
      },
      set: function (value) {
        ascCommon = value;
        hookNamespace(value);
      }
    });
  } catch (e) {
    // Cannot redefine: download rerouting is given up and the editor works as before.
  }
})();
