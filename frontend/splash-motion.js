/* Splash light effect: two WebGL canvases (behind and in front of the logo)
 * drawing the moving light of a pre-rendered fire motion.
 *
 * The motion file carries a title baked into every frame. Each frame is
 * compared with a still frame of the same scene: what is brighter than the
 * still is light; where the still shows the title, the light is rebuilt from
 * its surroundings, so the title never appears. The light is recoloured to a
 * cold blue-white and split between the two canvases so that it runs behind
 * the logo and crosses in front of it. The back canvas also draws the planet
 * plate with a rippling corona.
 *
 * Frames come from ImageDecoder where the browser has it, otherwise from the
 * same animated WebP taken apart here and decoded frame by frame with
 * createImageBitmap (web views without ImageDecoder still have WebGL).
 */
(function () {
  'use strict';

  const STAGE_W = 1280;
  const STAGE_H = 720;
  const FPS = 30;
  const MOTION_URL = 'assets/splash005/motion-reference.webp';
  const STILL_URL = 'assets/splash005/reference-still.png';

  const REASON_DECODER = 'ImageDecoder unavailable';
  const REASON_MOTION = 'Motion unavailable';
  const REASON_WEBGL = 'WebGL unavailable';

  class MotionError extends Error {
    constructor(reason, detail) {
      super(detail ? reason + ': ' + detail : reason);
      this.reason = reason;
    }
  }

  const VERTEX = [
    'attribute vec2 aPos;',
    'void main() { gl_Position = vec4(aPos, 0.0, 1.0); }',
  ].join('\n');

  const FRAGMENT = `
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D uFrame;
uniform sampler2D uStill;
uniform sampler2D uPlate;
uniform vec2 uSize;
uniform float uTime;
uniform float uOpacity;
uniform float uLayer;

const vec2 STAGE = vec2(1280.0, 720.0);
const vec2 CENTRE = vec2(640.0, 356.0);

vec3 tap(sampler2D s, vec2 p) { return texture2D(s, p / STAGE).rgb; }
float brightest(vec3 c) { return max(c.r, max(c.g, c.b)); }

// Light: how much brighter the frame is than the still, per channel.
vec3 lightAt(vec2 p) { return max(tap(uFrame, p) - tap(uStill, p), 0.0); }

// Where the still shows the title: its brightest channel over a 3 x 3
// neighbourhood sampled 4 px apart.
float titleMask(vec2 p) {
  float m = 0.0;
  for (int i = -1; i <= 1; i++) {
    for (int j = -1; j <= 1; j++) {
      m = max(m, brightest(tap(uStill, p + vec2(float(i), float(j)) * 4.0)));
    }
  }
  return smoothstep(0.035, 0.065, m);
}

void main() {
  vec2 p = vec2(gl_FragCoord.x, uSize.y - gl_FragCoord.y) / uSize * STAGE;
  vec3 e = lightAt(p);
  float m = titleMask(p);
  if (m > 0.0) {
    // Rebuild the light from 32 points around: 8 directions, 4 radii,
    // nearer points and points off the title count more.
    vec3 sum = vec3(0.0);
    float wsum = 0.0;
    for (int k = 0; k < 8; k++) {
      float a = float(k) * 0.7853982;
      vec2 dir = vec2(cos(a), sin(a));
      for (int r = 1; r <= 4; r++) {
        vec2 q = p + dir * (12.0 * float(r));
        float w = (1.0 - titleMask(q)) / float(r * r);
        sum += lightAt(q) * w;
        wsum += w;
      }
    }
    vec3 fill = wsum > 0.0 ? sum / wsum : vec3(0.0);
    e = mix(e, fill, m);
  }
  e = max(e - 0.008, 0.0);
  // The motion carries a flat glow under the title that ends in straight
  // edges; below the ring it is shaped into a soft pool of light.
  float below = smoothstep(490.0, 545.0, p.y);
  float pool = 1.0 - smoothstep(0.45, 1.0, length((p - vec2(640.0, 585.0)) / vec2(300.0, 115.0)));
  e *= mix(1.0, pool, below);

  // In front of the logo along a diagonal band and at two knots below it.
  vec2 q = p - CENTRE;
  float band = exp(-pow(abs(q.y + 0.25 * q.x) / 65.0, 4.0));
  vec2 k1 = q - vec2(-175.0, 130.0);
  vec2 k2 = q - vec2(175.0, 130.0);
  float knots = (exp(-dot(k1, k1) / 7225.0) + exp(-dot(k2, k2) / 7225.0)) * smoothstep(1.0, 1.45, uTime);
  float front = clamp(max(band, knots), 0.0, 1.0);
  float split = uLayer > 0.5 ? front : 1.0 - front;

  // Cold colour: blue-white, the brightest channel drives the alpha.
  float v = brightest(e);
  vec3 col = vec3(0.42 * v + 0.58 * e.b, 0.77 * v + 0.23 * e.b, v);
  float alpha = min(1.0, 1.3 * v) * split * uOpacity;
  vec3 straight = alpha > 0.0 ? min(col / alpha, vec3(1.0)) : vec3(0.0);
  vec4 light = vec4(straight * alpha, alpha);

  if (uLayer > 0.5) {
    gl_FragColor = light;
    return;
  }

  // Back layer: the plate with a moving corona ring, under the light.
  float r = length(q);
  float th = atan(q.y, q.x);
  float ring = smoothstep(150.0, 185.0, r) * (1.0 - smoothstep(260.0, 320.0, r));
  float rr = r + (sin(9.0 * th - 1.7 * uTime) + 0.55 * sin(17.0 * th + 1.1 * uTime)) * 3.4;
  float ta = th + sin(5.0 * th + 0.8 * uTime) * 0.012;
  vec3 plain = tap(uPlate, p);
  vec3 rippled = tap(uPlate, CENTRE + vec2(cos(ta), sin(ta)) * rr) * (1.0 + 0.08 * sin(11.0 * th - 1.8 * uTime));
  vec3 plate = mix(plain, rippled, ring);
  float d = length(q / (STAGE * 0.5)) / sqrt(2.0);
  float shown = (1.0 - smoothstep(0.30, 0.72, d)) * smoothstep(0.0, 0.45, uTime);
  vec4 base = vec4(plate * shown, shown);
  gl_FragColor = light + base * (1.0 - light.a);
}
`;

  // ---------- one WebGL canvas ----------

  function context(canvas) {
    const attrs = { alpha: true, premultipliedAlpha: true, antialias: false, depth: false, stencil: false, preserveDrawingBuffer: true };
    let gl = null;
    try {
      gl = canvas.getContext('webgl', attrs) || canvas.getContext('experimental-webgl', attrs);
    } catch (err) {
      gl = null;
    }
    if (!gl) throw new MotionError(REASON_WEBGL);
    return gl;
  }

  function makeLayer(canvas, gl, layer) {
    const compile = (type, source) => {
      const sh = gl.createShader(type);
      gl.shaderSource(sh, source);
      gl.compileShader(sh);
      if (!gl.getShaderParameter(sh, gl.COMPILE_STATUS) && !gl.isContextLost()) {
        const log = gl.getShaderInfoLog(sh) || 'compile failed';
        gl.deleteShader(sh);
        throw new MotionError('Shader failed', log.trim());
      }
      return sh;
    };
    const program = gl.createProgram();
    gl.attachShader(program, compile(gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(program, compile(gl.FRAGMENT_SHADER, FRAGMENT));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS) && !gl.isContextLost()) {
      throw new MotionError('Shader failed', (gl.getProgramInfoLog(program) || 'link failed').trim());
    }
    if (gl.isContextLost()) throw new MotionError(REASON_WEBGL, 'context lost');
    gl.useProgram(program);
    const buf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const aPos = gl.getAttribLocation(program, 'aPos');
    gl.enableVertexAttribArray(aPos);
    gl.vertexAttribPointer(aPos, 2, gl.FLOAT, false, 0, 0);
    const u = (name) => gl.getUniformLocation(program, name);
    const loc = { size: u('uSize'), time: u('uTime'), opacity: u('uOpacity'), layer: u('uLayer') };
    gl.uniform1i(u('uFrame'), 0);
    gl.uniform1i(u('uStill'), 1);
    gl.uniform1i(u('uPlate'), 2);
    gl.uniform1f(loc.layer, layer);
    gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    const textures = [0, 1, 2].map((unit) => {
      const tex = gl.createTexture();
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, tex);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array([0, 0, 0, 255]));
      return tex;
    });
    return {
      canvas,
      upload(unit, source) {
        gl.activeTexture(gl.TEXTURE0 + unit);
        gl.bindTexture(gl.TEXTURE_2D, textures[unit]);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
      },
      draw(t, opacity) {
        if (gl.isContextLost()) throw new Error('WebGL context lost');
        gl.viewport(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight);
        gl.uniform2f(loc.size, gl.drawingBufferWidth, gl.drawingBufferHeight);
        gl.uniform1f(loc.time, t);
        gl.uniform1f(loc.opacity, opacity);
        gl.clearColor(0, 0, 0, 0);
        gl.clear(gl.COLOR_BUFFER_BIT);
        gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      },
      close() {
        for (const tex of textures) gl.deleteTexture(tex);
        gl.deleteBuffer(buf);
        gl.deleteProgram(program);
        const lose = gl.getExtension('WEBGL_lose_context');
        if (lose) lose.loseContext();
      },
    };
  }

  // ---------- frame sources ----------

  // Browser-side animated image decoder.
  async function imageDecoderSource(bytes) {
    if (typeof ImageDecoder !== 'function') throw new MotionError(REASON_DECODER);
    let supported = false;
    try {
      supported = await ImageDecoder.isTypeSupported('image/webp');
    } catch (err) {
      supported = false;
    }
    if (!supported) throw new MotionError(REASON_DECODER);
    const decoder = new ImageDecoder({ data: bytes, type: 'image/webp', colorSpaceConversion: 'none', preferAnimation: true });
    try {
      await decoder.tracks.ready;
      await decoder.completed;
      const track = decoder.tracks.selectedTrack;
      const count = track ? track.frameCount : 0;
      if (!count) throw new MotionError(REASON_MOTION, 'no frames');
      return {
        kind: 'image-decoder',
        count,
        async frame(index) {
          const result = await decoder.decode({ frameIndex: index, completeFramesOnly: true });
          return { image: result.image, release: () => result.image.close() };
        },
        close() { decoder.close(); },
      };
    } catch (err) {
      decoder.close();
      throw err;
    }
  }

  // The animated WebP container taken apart: every frame is re-wrapped as a
  // still WebP, decoded with createImageBitmap and, where the file stores
  // partial frames, composed onto a canvas as the format prescribes.
  function parseAnimatedWebP(buffer) {
    const view = new DataView(buffer);
    const tag = (at) => String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
    const u24 = (at) => view.getUint8(at) | (view.getUint8(at + 1) << 8) | (view.getUint8(at + 2) << 16);
    if (buffer.byteLength < 30 || tag(0) !== 'RIFF' || tag(8) !== 'WEBP') throw new Error('not a WebP file');
    const end = Math.min(buffer.byteLength, 8 + view.getUint32(4, true));
    let width = 0;
    let height = 0;
    const frames = [];
    for (let at = 12; at + 8 <= end;) {
      const kind = tag(at);
      const size = view.getUint32(at + 4, true);
      const body = at + 8;
      if (body + size > end) throw new Error('truncated WebP chunk ' + kind);
      if (kind === 'VP8X') {
        width = 1 + u24(body + 4);
        height = 1 + u24(body + 7);
      } else if (kind === 'ANMF') {
        const flags = view.getUint8(body + 15);
        const frame = {
          x: 2 * u24(body), y: 2 * u24(body + 3),
          w: 1 + u24(body + 6), h: 1 + u24(body + 9),
          blend: (flags & 2) === 0, dispose: (flags & 1) === 1,
          alpha: null, image: null, lossless: false,
        };
        for (let sub = body + 16; sub + 8 <= body + size;) {
          const subKind = tag(sub);
          const subSize = view.getUint32(sub + 4, true);
          const bytes = new Uint8Array(buffer, sub, 8 + subSize);
          if (subKind === 'ALPH') frame.alpha = bytes;
          else if (subKind === 'VP8 ' || subKind === 'VP8L') {
            frame.image = bytes;
            frame.lossless = subKind === 'VP8L';
          }
          sub += 8 + subSize + (subSize & 1);
        }
        if (!frame.image) throw new Error('WebP frame without image data');
        frames.push(frame);
      }
      at = body + size + (size & 1);
    }
    if (!frames.length || !width || !height) throw new Error('not an animated WebP');
    for (const f of frames) {
      const opaque = !f.lossless && !f.alpha;
      f.whole = f.x === 0 && f.y === 0 && f.w === width && f.h === height;
      f.independent = f.whole && (!f.blend || opaque);
    }
    frames[0].independent = true;
    return { width, height, frames };
  }

  function stillWebP(frame) {
    const le32 = (n) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255, (n >>> 24) & 255];
    const parts = [];
    if (frame.alpha) {
      const w = frame.w - 1;
      const h = frame.h - 1;
      parts.push(new Uint8Array([0x56, 0x50, 0x38, 0x58, ...le32(10), 0x10, 0, 0, 0,
        w & 255, (w >> 8) & 255, (w >> 16) & 255, h & 255, (h >> 8) & 255, (h >> 16) & 255]));
      parts.push(frame.alpha);
      if (frame.alpha.length & 1) parts.push(new Uint8Array(1));
    }
    parts.push(frame.image);
    if (frame.image.length & 1) parts.push(new Uint8Array(1));
    const size = 4 + parts.reduce((n, p) => n + p.length, 0);
    return new Blob([new Uint8Array([0x52, 0x49, 0x46, 0x46, ...le32(size), 0x57, 0x45, 0x42, 0x50]), ...parts], { type: 'image/webp' });
  }

  async function webpFramesSource(bytes) {
    if (typeof createImageBitmap !== 'function') throw new MotionError(REASON_DECODER);
    let file;
    try {
      file = parseAnimatedWebP(bytes);
    } catch (err) {
      throw new MotionError(REASON_MOTION, err.message);
    }
    const decode = (i) => createImageBitmap(stillWebP(file.frames[i]), { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
    const direct = file.frames.every((f) => f.independent);
    let canvas = null;
    let ctx = null;
    let composed = -1;
    if (!direct) {
      canvas = typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(file.width, file.height) : document.createElement('canvas');
      canvas.width = file.width;
      canvas.height = file.height;
      ctx = canvas.getContext('2d');
    }
    async function compose(index) {
      let from = index;
      while (from > 0 && !file.frames[from].independent) from--;
      if (composed >= from && composed < index) from = composed + 1;
      for (let i = from; i <= index; i++) {
        const f = file.frames[i];
        if (i === from && f.independent) ctx.clearRect(0, 0, file.width, file.height);
        else if (i > 0 && file.frames[i - 1].dispose) {
          const p = file.frames[i - 1];
          ctx.clearRect(p.x, p.y, p.w, p.h);
        }
        const bitmap = await decode(i);
        try {
          if (!f.blend) ctx.clearRect(f.x, f.y, f.w, f.h);
          ctx.drawImage(bitmap, f.x, f.y);
        } finally {
          bitmap.close();
        }
        composed = i;
      }
      return canvas;
    }
    return {
      kind: 'webp-frames',
      count: file.frames.length,
      async frame(index) {
        if (direct) {
          const bitmap = await decode(index);
          return { image: bitmap, release: () => bitmap.close() };
        }
        return { image: await compose(index), release() {} };
      },
      close() {
        canvas = null;
        ctx = null;
      },
    };
  }

  async function openSource(bytes) {
    let first = null;
    if (typeof ImageDecoder === 'function') {
      try {
        const src = await imageDecoderSource(bytes);
        const probe = await src.frame(0);
        return { src, probe };
      } catch (err) {
        first = err;
      }
    }
    try {
      const src = await webpFramesSource(bytes);
      const probe = await src.frame(0);
      return { src, probe };
    } catch (err) {
      if (err instanceof MotionError) throw err;
      throw new MotionError(REASON_DECODER, (first && first.message) || err.message);
    }
  }

  async function fetchBytes(url) {
    let response;
    try {
      response = await fetch(url);
    } catch (err) {
      throw new MotionError(REASON_MOTION, err.message);
    }
    if (!response.ok) throw new MotionError(REASON_MOTION, 'HTTP ' + response.status);
    return response.arrayBuffer();
  }

  async function decodeStill(bytes) {
    const blob = new Blob([bytes], { type: 'image/png' });
    if (typeof createImageBitmap === 'function') {
      return createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
    }
    const img = new Image();
    const url = URL.createObjectURL(blob);
    try {
      img.src = url;
      await img.decode();
      return img;
    } finally {
      URL.revokeObjectURL(url);
    }
  }

  // ---------- the effect ----------

  // options: onError, onFrame, and beforeDrawing, a function returning a
  // promise that decoding and the WebGL set-up wait for. Decoding the frames,
  // building the programs and uploading the textures hold the page's thread,
  // for seconds where WebGL runs in software, so the caller can first let the
  // still splash reach the screen. The files are fetched meanwhile.
  async function create(back, front, plate, options) {
    const onError = (options && options.onError) || null;
    const onFrame = (options && options.onFrame) || null;
    const beforeDrawing = (options && options.beforeDrawing) || null;
    const layers = [];
    let source = null;
    let probe = null;
    let still = null;
    let contexts = [];
    try {
      // The contexts come first: a canvas that gains one changes how the page
      // is composed, and that is cheap while the splash is still empty but
      // blanks the splash for a moment once it shows.
      contexts = [context(back), context(front)];
      const [motionBytes, stillBytes] = await Promise.all([fetchBytes(MOTION_URL), fetchBytes(STILL_URL)]);
      if (beforeDrawing) await beforeDrawing();
      try {
        still = await decodeStill(stillBytes);
      } catch (err) {
        throw new MotionError(REASON_MOTION, 'still frame: ' + err.message);
      }
      const opened = await openSource(motionBytes);
      source = opened.src;
      probe = opened.probe;
      layers.push(makeLayer(back, contexts[0], 0), makeLayer(front, contexts[1], 1));
      for (const layer of layers) {
        layer.upload(1, still);
        layer.upload(2, plate);
        layer.upload(0, probe.image);
      }
      return effect(layers, source, onError, onFrame);
    } catch (err) {
      if (source) source.close();
      for (const layer of layers) layer.close();
      if (!layers.length) {
        for (const gl of contexts) {
          const lose = gl.getExtension('WEBGL_lose_context');
          if (lose) lose.loseContext();
        }
      }
      if (err instanceof MotionError) throw err;
      throw new MotionError(REASON_WEBGL, err && err.message);
    } finally {
      if (probe) probe.release();
      if (still && typeof still.close === 'function') still.close();
    }
  }

  function effect(layers, source, onError, onFrame) {
    const count = source.count;
    let shown = 0;          // frame index now in the textures
    let wanted = 0;         // frame index the latest render asked for
    let busy = null;        // decode in flight
    let failure = null;
    let closed = false;
    let lastT = 0;
    let lastOpacity = 1;
    const waiters = [];

    const draw = () => {
      for (const layer of layers) layer.draw(lastT, lastOpacity);
    };
    const settle = () => {
      if (busy || shown !== wanted || failure) return;
      while (waiters.length) waiters.shift().resolve(shown);
    };
    const fail = (err) => {
      failure = err instanceof Error ? err : new Error(String(err));
      while (waiters.length) waiters.shift().reject(failure);
      if (onError) onError(failure);
    };
    // Decode only when the index changes; one decode at a time, always the newest wish.
    const pump = () => {
      if (busy || closed || failure || wanted === shown) return;
      const index = wanted;
      busy = source.frame(index).then((frame) => {
        busy = null;
        if (closed) {
          frame.release();
          return;
        }
        try {
          for (const layer of layers) layer.upload(0, frame.image);
        } finally {
          frame.release();
        }
        shown = index;
        draw();
        if (onFrame) onFrame(shown);
        if (wanted !== shown) pump();
        else settle();
      }).catch((err) => {
        busy = null;
        if (!closed) fail(err);
      });
    };

    return {
      frames: count,
      source: source.kind,
      get frame() { return shown; },
      render(t, opacity) {
        if (closed) throw new Error('effect closed');
        if (failure) throw failure;
        lastT = Math.max(0, t);
        lastOpacity = opacity;
        wanted = Math.min(count - 1, Math.max(0, Math.floor(lastT * FPS)));
        draw();
        pump();
      },
      // Resolves with the frame index once the frame of the latest render is on screen.
      settled() {
        if (failure) return Promise.reject(failure);
        return new Promise((resolve, reject) => {
          waiters.push({ resolve, reject });
          settle();
        });
      },
      close() {
        if (closed) return;
        closed = true;
        source.close();
        for (const layer of layers) layer.close();
        while (waiters.length) waiters.shift().reject(new Error('effect closed'));
      },
    };
  }

  window.KelvoSplashMotion = {
    create,
    motionUrl: MOTION_URL,
    stillUrl: STILL_URL,
    fps: FPS,
    width: STAGE_W,
    height: STAGE_H,
  };
})();
