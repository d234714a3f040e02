'use strict';
// Runtime of the plugin host: loads the plugin files named on the command
// line, hands each an API object, and speaks JSON-RPC 2.0 with the agent, one
// JSON object per line: requests on standard input, registrations, answers and
// user-interface requests on standard output. Plain CommonJS for Node.js 18+.

const childProcess = require('child_process');
const path = require('path');
const url = require('url');

const handlers = new Map(); // event type -> handlers in registration order
const tools = new Map();
const commands = new Map();
const pendingDialogs = new Map(); // ui request id -> resolve
let uiCounter = 0;

function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

function notify(method, params) {
  send({ jsonrpc: '2.0', method, params });
}

function errorMessage(e) {
  if (e !== null && typeof e === 'object' && e.message !== undefined) return String(e.message);
  return String(e);
}

function respond(id, result) {
  send({ jsonrpc: '2.0', id, result });
}

function respondError(id, message) {
  send({ jsonrpc: '2.0', id, error: { code: -1, message } });
}

const api = {
  on(type, handler) {
    if (!handlers.has(type)) handlers.set(type, []);
    handlers.get(type).push(handler);
  },
  registerTool(definition) {
    tools.set(definition.name, definition);
    notify('tool_registered', {
      name: definition.name,
      description: definition.description,
      parameters: definition.parameters,
    });
  },
  registerCommand(name, definition) {
    commands.set(name, definition);
    notify('command_registered', { name, description: definition ? definition.description : undefined });
  },
};

// User-interface requests --------------------------------------------------

function nextUiId() {
  const id = 'ui_' + uiCounter;
  uiCounter += 1;
  return id;
}

function fireAndForget(method, members) {
  notify('ui_request', Object.assign({ id: nextUiId(), method }, members));
}

function dialog(method, members) {
  const id = nextUiId();
  const answer = new Promise((resolve) => pendingDialogs.set(id, resolve));
  notify('ui_request', Object.assign({ id, method }, members));
  return answer;
}

function textOrUndefined(value) {
  return value === null || value === undefined ? undefined : String(value);
}

function cancelledOrValue(answer) {
  return answer && answer.cancelled ? undefined : answer ? answer.value : undefined;
}

const ui = {
  notify(message, notifyType) {
    fireAndForget('notify', {
      message: String(message),
      notifyType: notifyType === null || notifyType === undefined ? 'info' : notifyType,
    });
  },
  setStatus(statusKey, statusText) {
    fireAndForget('setStatus', { statusKey: String(statusKey), statusText: textOrUndefined(statusText) });
  },
  setTitle(title) {
    fireAndForget('setTitle', { title: String(title) });
  },
  setEditorText(text) {
    fireAndForget('set_editor_text', { text: String(text) });
  },
  pasteToEditor(text) {
    fireAndForget('set_editor_text', { text: String(text) });
  },
  setWidget(widgetKey, widgetLines, options) {
    const placement = options !== null && options !== undefined ? options.placement : undefined;
    fireAndForget('setWidget', {
      widgetKey: String(widgetKey),
      widgetLines: Array.isArray(widgetLines) ? widgetLines.map(String) : undefined,
      widgetPlacement: placement === null || placement === undefined ? 'aboveEditor' : placement,
    });
  },
  select(title, options, timeout) {
    return dialog('select', {
      title: String(title),
      options: Array.isArray(options) ? options.map(String) : [],
      timeout,
    }).then(cancelledOrValue);
  },
  confirm(title, message, timeout) {
    return dialog('confirm', {
      title: String(title),
      message: message === null || message === undefined ? '' : String(message),
      timeout,
    }).then((answer) => Boolean(answer && answer.confirmed));
  },
  input(title, placeholder) {
    return dialog('input', { title: String(title), placeholder: textOrUndefined(placeholder) }).then(cancelledOrValue);
  },
  editor(title, prefill) {
    return dialog('editor', { title: String(title), prefill: textOrUndefined(prefill) }).then(cancelledOrValue);
  },
  custom() {
    return undefined;
  },
  setWorkingMessage() {},
  setFooter() {},
  setHeader() {},
  setEditorComponent() {},
  setToolsExpanded() {},
  getEditorText() {
    return '';
  },
  getToolsExpanded() {
    return false;
  },
  getAllThemes() {
    return [];
  },
  getTheme() {
    return undefined;
  },
  setTheme() {
    return { success: false, error: 'not supported' };
  },
};

// The context handed to event and command handlers.
function buildContext(raw) {
  const c = raw !== null && typeof raw === 'object' ? raw : {};
  const entries = c.session_entries || [];
  const branch = c.session_branch || entries;
  const labels = c.labels !== null && typeof c.labels === 'object' ? c.labels : {};
  return {
    cwd: c.cwd || process.cwd(),
    hasUI: Boolean(c.has_ui || c.hasUI),
    signal: undefined,
    sessionManager: {
      getEntries: () => entries,
      getBranch: () => branch,
      getLeafId: () => c.leaf_id ?? c.leafId ?? null,
      getSessionFile: () => c.session_file ?? c.sessionFile ?? undefined,
      getLabel: (id) => (Object.prototype.hasOwnProperty.call(labels, id) ? labels[id] : undefined),
      getSessionId: () => c.session_id ?? c.sessionId ?? undefined,
      getSessionName: () => c.session_name ?? c.sessionName ?? undefined,
    },
    ui,
    getSystemPrompt: () => c.system_prompt ?? c.systemPrompt ?? '',
    shutdown: () => undefined,
  };
}

// Loading ------------------------------------------------------------------

function globalNpmRoot() {
  try {
    const out = childProcess.execFileSync('npm', ['root', '-g'], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    return out.trim();
  } catch (e) {
    return '';
  }
}

function loadTypeScriptLoader(absolute, given) {
  const candidates = [];
  if (process.env.TAMSU_JITI_PATH !== undefined) candidates.push(() => require(process.env.TAMSU_JITI_PATH));
  candidates.push(() => {
    const root = globalNpmRoot();
    if (!root) throw new Error('no global npm folder');
    return require(path.join(root, 'jiti'));
  });
  // The bare name is resolved from the plugin's own folder, never from this
  // script's folder inside the shared temporary folder.
  candidates.push(() => require(require.resolve('jiti', { paths: [path.dirname(absolute)] })));
  for (const candidate of candidates) {
    let loaded;
    try {
      loaded = candidate();
    } catch (e) {
      continue;
    }
    if (typeof loaded === 'function') return loaded(__filename, { interopDefault: true });
    return loaded;
  }
  throw new Error('TypeScript extension loading requires jiti. Could not load ' + given);
}

async function loadModule(given) {
  const absolute = path.resolve(given);
  const extension = path.extname(absolute);
  if (extension === '.ts' || extension === '.mts' || extension === '.cts') {
    return loadTypeScriptLoader(absolute, given)(absolute);
  }
  // Node cannot require an ES module.
  if (extension === '.mjs') return import(url.pathToFileURL(absolute).href);
  try {
    return require(absolute);
  } catch (e) {
    if (e && e.code === 'ERR_REQUIRE_ESM') return import(url.pathToFileURL(absolute).href);
    throw e;
  }
}

async function loadPlugins(paths) {
  for (const given of paths) {
    try {
      const mod = await loadModule(given);
      const init = mod !== null && mod !== undefined && mod.default !== undefined ? mod.default : mod;
      if (typeof init === 'function') {
        const returned = init(api);
        // Not awaited; a later failure is still reported rather than ending the host.
        if (returned && typeof returned.then === 'function') {
          returned.then(undefined, (e) => notify('plugin_error', { path: given, error: errorMessage(e) }));
        }
      }
    } catch (e) {
      notify('plugin_error', { path: given, error: errorMessage(e) });
    }
  }
  notify('plugins_loaded', { count: paths.length });
}

// Requests from the agent ---------------------------------------------------

async function runEvent(message) {
  const params = message.params;
  const event = params.event;
  const type = event.type;
  const context = buildContext(params.context);
  const result = {};
  for (const handler of handlers.get(type) || []) {
    let value;
    try {
      value = await handler(event, context);
    } catch (e) {
      notify('handler_error', { event_type: type, error: errorMessage(e) });
      continue;
    }
    if (!value) continue;
    if (typeof value === 'object') Object.assign(result, value);
    if (type === 'input') {
      if (typeof value.text === 'string') {
        event.text = value.text;
        result.text = value.text;
      }
      if (value.action === 'handled') break;
    } else if (type === 'before_agent_start') {
      if (typeof value.system_prompt === 'string') {
        event.system_prompt = value.system_prompt;
        result.system_prompt = value.system_prompt;
      }
    } else if (type === 'tool_result') {
      if (value.content !== undefined) {
        event.content = value.content;
        result.content = value.content;
      }
      if (value.details !== undefined) {
        event.details = value.details;
        result.details = value.details;
      }
      if (value.isError !== undefined) {
        event.is_error = value.isError;
        result.is_error = value.isError;
      }
      if (value.is_error !== undefined) {
        event.is_error = value.is_error;
        result.is_error = value.is_error;
      }
    }
    if (value.block || value.cancel) break;
  }
  if (type === 'tool_call') {
    result.input = event.input;
  } else if (type === 'tool_result') {
    result.content = event.content;
    if (event.details !== undefined) result.details = event.details;
    if (event.is_error !== undefined) result.is_error = event.is_error;
  } else if (type === 'before_agent_start') {
    result.system_prompt = event.system_prompt;
  } else if (type === 'input') {
    if (typeof event.text === 'string') result.text = event.text;
  }
  if (message.id !== undefined && message.id !== null) respond(message.id, result);
}

async function runTool(message) {
  const params = message.params;
  const tool = tools.get(params.name);
  if (!tool || typeof tool.execute !== 'function') {
    respondError(message.id, 'Tool ' + params.name + ' not found');
    return;
  }
  let value;
  try {
    value = await tool.execute(params.toolCallId, params.params);
  } catch (e) {
    respondError(message.id, errorMessage(e));
    return;
  }
  respond(message.id, value || {});
}

async function runCommand(message) {
  const params = message.params;
  const command = commands.get(params.name);
  if (!command || typeof command.handler !== 'function') {
    respondError(message.id, 'Command ' + params.name + ' not found');
    return;
  }
  let value;
  try {
    value = await command.handler(params.args === undefined ? '' : params.args, buildContext(params.context));
  } catch (e) {
    respondError(message.id, errorMessage(e));
    return;
  }
  respond(message.id, value === null || value === undefined ? null : value);
}

function answerDialog(message) {
  const params = message.params || {};
  const resolve = pendingDialogs.get(params.id);
  if (!resolve) return;
  pendingDialogs.delete(params.id);
  resolve(params.data ? params.data : params);
}

function ignore() {}

function handleLine(line) {
  let message;
  try {
    message = JSON.parse(line);
  } catch (e) {
    return;
  }
  if (message === null || typeof message !== 'object') return;
  try {
    switch (message.method) {
      case 'ui_response':
        answerDialog(message);
        break;
      case 'event':
        runEvent(message).catch(ignore);
        break;
      case 'execute_tool':
        runTool(message).catch(ignore);
        break;
      case 'execute_command':
        runCommand(message).catch(ignore);
        break;
      default:
        break;
    }
  } catch (e) {
    // A malformed request gets no answer.
  }
}

// Splits standard input into lines without re-joining text per chunk: a
// context line can be many megabytes.
function readRequests() {
  let pieces = [];
  process.stdin.on('data', (chunk) => {
    let start = 0;
    for (;;) {
      const newline = chunk.indexOf(10, start);
      if (newline < 0) {
        if (start < chunk.length) pieces.push(chunk.subarray(start));
        return;
      }
      let line;
      if (pieces.length > 0) {
        pieces.push(chunk.subarray(start, newline));
        line = Buffer.concat(pieces).toString('utf8');
        pieces = [];
      } else {
        line = chunk.toString('utf8', start, newline);
      }
      start = newline + 1;
      handleLine(line);
    }
  });
  // The agent closing our input is the end of the session.
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
}

loadPlugins(process.argv.slice(2)).then(readRequests, readRequests);
