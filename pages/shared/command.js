// command.js: a user action's `cmd` request and its one toast.
//
// Success is told only when the engine says the action worked: the reply succeeded and its
// data does not carry `ok: false`. A time-out, an error reply (an engine that could not clear
// the history answers with one) or `ok: false` is told as a failure, never as success.

/**
 * The outcome of a request promise: {ok: true, data} or {ok: false, data, error}, where
 * `error` is the engine's text (the reply's error, or the data's `error`) or "".
 */
export async function outcome(promise) {
  try {
    const data = await promise;
    if (data && typeof data === 'object' && data.ok === false) {
      return { ok: false, data, error: typeof data.error === 'string' ? data.error : '' };
    }
    return { ok: true, data };
  } catch (err) {
    return { ok: false, data: null, error: err instanceof Error ? err.message : String(err) };
  }
}

/**
 * Sends `cmd:<name>` with `args` and shows one toast: `success` (a text, or a function of the
 * reply data giving one) when it worked; otherwise the engine's own error text, or `failure`
 * when there is none or the request never got an answer (time-out, no connection). Resolves
 * to the outcome.
 */
export async function runCommand(client, name, args, { toast, success = 'сохранено', failure = 'не удалось' }) {
  const result = await outcome(client.cmd(name, args));
  if (result.ok) {
    toast(typeof success === 'function' ? success(result.data) : success);
    return result;
  }
  // The client's own errors ("ipc timeout: …") are not texts for the user.
  const engineText = result.error && !/^ipc /.test(result.error) ? result.error : '';
  toast(engineText || failure);
  console.warn(`cmd:${name}:`, result.error);
  return result;
}
