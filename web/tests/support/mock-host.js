// A stand-in for the desktop host's bridge, installed into the page before any of its scripts run (it is
// passed to page.addInitScript). It logs every invoke with its arguments, answers each command from a
// script of replies, lets the test emit events, and holds replies back until the test releases them. Like the
// program in its test mode, it says `automation` (unless told `automation: false`), so the page offers its model.
//
// A reply is one of:  {value: v}   resolve with v
//                     {error: t}   reject with the text t
//                     {id: true}   resolve with the next request id (1, 2, ...)
//                     {hold: true} stay pending until __mock.release(cmd, reply)
// or a list of these, used one per call; the last one repeats.

export function installMockHost(config) {
    const workerCommands = [
        'open_image', 'segment_point', 'segment_box', 'segment_text', 'erase_selected', 'undo_erase',
        'save_image', 'export_cutout', 'copy_cutout', 'batch_run',
    ];
    const replies = {
        get_status: { value: { state: 'ready', message: null, device: 'Cpu' } },
        model_status: { value: { installed: true, total: 1819361535, received: 1819361535 } },
        onboarded: { value: true },
        get_settings: { value: { gpu: null, analytics: null, checkUpdates: null } },
        check_updates: {
            value: { latest: '0.7.0', url: null, notes: null, updateAvailable: false, updateRequired: false },
        },
        'plugin:dialog|open': { value: null },
        'plugin:dialog|save': { value: null },
    };
    for (const cmd of workerCommands) replies[cmd] = { id: true };
    Object.assign(replies, config?.replies ?? {});

    let nextId = 1;
    const calls = [];
    const held = [];

    function take(cmd) {
        const script = replies[cmd] ?? { value: null };
        if (!Array.isArray(script)) return script;
        return script.length > 1 ? script.shift() : script[0];
    }

    function settle(reply, resolve, reject) {
        if ('error' in reply) reject(reply.error);
        else if (reply.id) resolve(nextId++);
        else resolve(structuredClone(reply.value ?? null));
    }

    // Like the desktop host, the mock keeps the listeners; with `hostListen: false` it offers no `listen`,
    // and the page's bridge keeps them itself.
    const listeners = new Map();
    window.__ZORVIK__ = {
        assetOrigin: config?.assetOrigin,
        automation: config?.automation ?? true,
        invoke(cmd, args) {
            calls.push({ cmd, args: structuredClone(args ?? {}) });
            const reply = take(cmd);
            return new Promise((resolve, reject) => {
                if (reply.hold) held.push({ cmd, resolve, reject });
                else setTimeout(() => settle(reply, resolve, reject), 0);
            });
        },
        listen(event, fn) {
            let set = listeners.get(event);
            if (!set) listeners.set(event, (set = new Set()));
            set.add(fn);
            return () => set.delete(fn);
        },
        __dispatch(event, payload) {
            for (const fn of [...(listeners.get(event) ?? [])]) fn(payload);
        },
    };
    if (config?.hostListen === false) delete window.__ZORVIK__.listen;

    window.__mock = {
        calls,
        /** Replaces the reply script of a command. */
        setReply(cmd, reply) {
            replies[cmd] = reply;
        },
        /** Delivers an event the way the host does. */
        emit(event, payload) {
            window.__ZORVIK__.__dispatch(event, structuredClone(payload));
        },
        /** Answers the oldest held call of a command; false when none is waiting. */
        release(cmd, reply) {
            const i = held.findIndex((h) => h.cmd === cmd);
            if (i < 0) return false;
            const [h] = held.splice(i, 1);
            settle(reply, h.resolve, h.reject);
            return true;
        },
        heldCount(cmd) {
            return held.filter((h) => h.cmd === cmd).length;
        },
    };
}
