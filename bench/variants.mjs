// Web-engine start-up switches to measure, set purely through the environment of the tray,
// which hands it on to the window program it starts. Each variant is the environment it adds;
// "a+b" is both (their Chromium switches joined).
const FLAGS = 'QTWEBENGINE_CHROMIUM_FLAGS';
export const VARIANTS = {
  base: {},
  // Chromium draws in software; Qt Quick still composes the view with OpenGL (Mesa here).
  'disable-gpu': { [FLAGS]: '--disable-gpu' },
  'disable-gpu-compositing': { [FLAGS]: '--disable-gpu-compositing' },
  // Qt Quick's software renderer for the view; Qt WebEngine then adds --disable-gpu itself.
  'quick-software': { QT_QUICK_BACKEND: 'software' },
  // No OpenGL for Qt at all, so no Mesa for the context Qt WebEngine asks for. Alone it leaves
  // nothing to show the page with (it never paints); with quick-software it does.
  'no-glx': { QT_XCB_GL_INTEGRATION: 'none' },
  // The GPU in a process of its own instead of a thread of the window program.
  'gpu-process': { QTWEBENGINE_DISABLE_GPU_THREAD: '1' },
  // Chromium starts two zygotes; the unsandboxed one only serves helpers that run without a
  // sandbox, which Qt WebEngine does not start (its network service runs in the browser).
  'no-unsandboxed-zygote': { [FLAGS]: '--no-unsandboxed-zygote' },
  'disable-best-effort-tasks': { [FLAGS]: '--disable-best-effort-tasks' },
  'low-end-device-mode': { [FLAGS]: '--enable-low-end-device-mode' },
  'raster-threads-1': { [FLAGS]: '--num-raster-threads=1' },
  'renderer-limit-1': { [FLAGS]: '--renderer-process-limit=1' },
  'software-gl': { LIBGL_ALWAYS_SOFTWARE: '1', QT_OPENGL: 'software' },
  // Both need --no-sandbox: measured to see what the zygote costs, not candidates.
  'no-zygote': { [FLAGS]: '--no-zygote' },
  'single-process': { [FLAGS]: '--single-process' },
};

/// The environment of a variant name: one of VARIANTS, or several joined with "+".
export function variantEnvironment(name) {
  const env = {};
  for (const part of name.split('+')) {
    const add = VARIANTS[part];
    if (!add) throw new Error(`no variant ${part} (known: ${Object.keys(VARIANTS).join(', ')})`);
    for (const [key, value] of Object.entries(add)) env[key] = key === FLAGS && env[key] ? `${env[key]} ${value}` : value;
  }
  return env;
}
