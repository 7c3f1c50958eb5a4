// The 3D avatar: a VRM model from the assistant engine drawn with three.js, loaded on demand. The
// model is posed for the assistant's state, and the user turns it, shifts and zooms the camera.
import { useEffect, useRef, useState } from 'react';
import type { AvatarState } from './Avatar2D';
import { readNumber, writeStored } from './storage';

type Arm = [number, number, number];
const POSES: Record<string, { left: Arm; right: Arm }> = {
  thinking: { left: [1.4, 0, 0], right: [1.4, -0.3, 0] },
  demonstrating: { left: [0.8, 0, 0], right: [0.8, 0, 0] },
  executing: { left: [1.2, 0, 0], right: [1.2, 0, 0] },
  blocked: { left: [1.4, 0.3, 0], right: [1.4, -0.3, 0] },
  successful: { left: [-1, 0, -0.3], right: [-1, 0, 0.3] },
};
const RESTING: { left: Arm; right: Arm } = { left: [1.4, 0, 0], right: [1.4, 0, 0] };

export function poseFor(state: string) {
  return POSES[state] ?? RESTING;
}

export default function AvatarVrm({ engineUrl, filename, state, size = 100 }: { engineUrl: string; filename: string; state: AvatarState; size?: number }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  const stateRef = useRef(state);
  stateRef.current = state;

  useEffect(() => {
    let disposed = false;
    let frame = 0;
    let cleanup: (() => void) | null = null;
    setError('');
    setLoading(true);
    (async () => {
      const canvas = canvasRef.current;
      if (!canvas) return;
      const gl =
        (canvas.getContext('webgl2', { alpha: true, antialias: true }) as WebGLRenderingContext | null) ??
        (canvas.getContext('webgl', { alpha: true, antialias: true }) as WebGLRenderingContext | null);
      if (!gl) {
        setError('WebGL not available');
        return;
      }
      const [THREE, { GLTFLoader }, { VRMLoaderPlugin, VRMUtils }] = await Promise.all([
        import('three'),
        import('three/examples/jsm/loaders/GLTFLoader.js'),
        import('@pixiv/three-vrm'),
      ]);
      if (disposed) return;
      const renderer = new THREE.WebGLRenderer({ canvas, context: gl, alpha: true, antialias: true });
      renderer.setPixelRatio(window.devicePixelRatio || 1);
      renderer.setSize(size, size, false);
      const scene = new THREE.Scene();
      const camera = new THREE.PerspectiveCamera(30, 1, 0.1, 20);
      scene.add(new THREE.AmbientLight(0xffffff, 2.5));
      const sun = new THREE.DirectionalLight(0xffffff, 3);
      sun.position.set(1, 2, 1.5);
      scene.add(sun);
      const view = {
        rot: readNumber('orvane-vrm-rot', Math.PI),
        zoom: readNumber('orvane-vrm-zoom', 3.5),
        panx: readNumber('orvane-vrm-panx', 0),
        pany: readNumber('orvane-vrm-pany', 0),
      };
      let aim = new THREE.Vector3(0, 0.7, 0);
      const storeView = () => {
        writeStored('orvane-vrm-rot', String(view.rot));
        writeStored('orvane-vrm-zoom', String(view.zoom));
        writeStored('orvane-vrm-panx', String(view.panx));
        writeStored('orvane-vrm-pany', String(view.pany));
      };

      let vrm: any = null;
      let loadedAt = 0;
      const clock = new THREE.Clock();
      const render = () => {
        frame = requestAnimationFrame(render);
        const delta = clock.getDelta();
        if (vrm) {
          vrm.update(delta);
          const t = (performance.now() - loadedAt) / 1000;
          const pose = poseFor(stateRef.current);
          const humanoid = vrm.humanoid;
          const left = humanoid?.getNormalizedBoneNode('leftUpperArm');
          const right = humanoid?.getNormalizedBoneNode('rightUpperArm');
          left?.rotation.set(...pose.left);
          right?.rotation.set(...pose.right);
          humanoid?.getNormalizedBoneNode('hips')?.rotation.set(0, Math.cos(t) * 0.02, 0);
          humanoid?.getNormalizedBoneNode('head')?.rotation.set(Math.sin(t) * 0.02, Math.cos(t) * 0.03, 0);
          vrm.scene.rotation.y = view.rot;
        }
        const direction = new THREE.Vector3(0, 0, -1).applyQuaternion(camera.quaternion);
        camera.position.set(view.panx, aim.y + view.pany, view.zoom);
        if (!vrm) camera.lookAt(aim);
        else camera.lookAt(camera.position.clone().add(direction));
        renderer.render(scene, camera);
      };
      camera.position.set(view.panx, aim.y + view.pany, view.zoom);
      camera.lookAt(aim);
      render();

      // Dragging turns the model (with Shift: shifts the camera); the wheel zooms.
      let drag: { x: number; y: number; shift: boolean } | null = null;
      const down = (e: PointerEvent) => {
        drag = { x: e.clientX, y: e.clientY, shift: e.shiftKey };
        canvas.setPointerCapture?.(e.pointerId);
      };
      const move = (e: PointerEvent) => {
        if (!drag) return;
        const dx = e.clientX - drag.x;
        const dy = e.clientY - drag.y;
        drag.x = e.clientX;
        drag.y = e.clientY;
        if (drag.shift || e.shiftKey) {
          view.panx -= dx * 0.005;
          view.pany -= dy * 0.005;
        } else view.rot += dx * 0.008;
      };
      const up = () => {
        if (drag) storeView();
        drag = null;
      };
      const wheel = (e: WheelEvent) => {
        e.preventDefault();
        view.zoom = Math.min(8, Math.max(1.5, view.zoom + e.deltaY * 0.005));
        storeView();
      };
      canvas.addEventListener('pointerdown', down);
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', up);
      canvas.addEventListener('wheel', wheel, { passive: false });
      cleanup = () => {
        cancelAnimationFrame(frame);
        canvas.removeEventListener('pointerdown', down);
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', up);
        canvas.removeEventListener('wheel', wheel);
        if (vrm) VRMUtils.deepDispose(vrm.scene);
        renderer.dispose();
      };

      try {
        const response = await fetch(`${engineUrl.replace(/\/+$/, '')}/v1/avatar/vrm/${encodeURIComponent(filename)}`);
        if (!response.ok) throw new Error(`fetch failed: ${response.status}`);
        const bytes = await response.arrayBuffer();
        if (disposed) return;
        const loader = new GLTFLoader();
        loader.register((parser: any) => new VRMLoaderPlugin(parser));
        const gltf: any = await loader.parseAsync(bytes, '');
        if (disposed) return;
        const loaded = gltf.userData?.vrm;
        if (!loaded) throw new Error('no VRM data');
        VRMUtils.removeUnnecessaryVertices?.(loaded.scene);
        const box = new THREE.Box3().setFromObject(loaded.scene);
        const sizeV = box.getSize(new THREE.Vector3());
        const largest = Math.max(sizeV.x, sizeV.y, sizeV.z) || 1;
        const scale = 2.5 / largest;
        loaded.scene.scale.setScalar(scale);
        const centre = box.getCenter(new THREE.Vector3()).multiplyScalar(scale);
        loaded.scene.position.set(-centre.x, -centre.y + 0.4, -centre.z);
        scene.add(loaded.scene);
        vrm = loaded;
        loadedAt = performance.now();
        aim = new THREE.Vector3(0, 0.4 * sizeV.y * scale, 0);
        view.rot = Math.PI;
        view.zoom = 3.5;
        camera.position.set(view.panx, aim.y + view.pany, view.zoom);
        camera.lookAt(aim);
        setLoading(false);
      } catch (e) {
        if (!disposed) setError(e instanceof Error ? e.message : String(e));
      }
    })().catch((e) => {
      if (!disposed) setError(e instanceof Error ? e.message : String(e));
    });
    return () => {
      disposed = true;
      cleanup?.();
    };
  }, [engineUrl, filename, size]);

  return (
    <div className="orvane-avatar-3d" style={{ width: size, height: size }} data-testid="orvane-avatar-3d" data-loading={loading && !error ? 'true' : 'false'}>
      {error ? (
        <span className="orvane-avatar-3d__error" role="alert">
          {error}
        </span>
      ) : null}
      <canvas ref={canvasRef} width={size} height={size} style={{ width: size, height: size, visibility: loading || error ? 'hidden' : 'visible', display: error ? 'none' : 'block' }} />
    </div>
  );
}
