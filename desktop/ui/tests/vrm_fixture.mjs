// Small model files written by the tests: a GLB holding one triangle under a skeleton of the
// humanoid bones a VRM 1.0 model needs, with or without the VRM extension.

const BONES = [
  'hips', 'spine', 'head',
  'leftUpperLeg', 'leftLowerLeg', 'leftFoot', 'rightUpperLeg', 'rightLowerLeg', 'rightFoot',
  'leftUpperArm', 'leftLowerArm', 'leftHand', 'rightUpperArm', 'rightLowerArm', 'rightHand',
];
// Each bone's parent (by name) and its offset from it.
const SKELETON = {
  hips: [null, [0, 1, 0]], spine: ['hips', [0, 0.2, 0]], head: ['spine', [0, 0.4, 0]],
  leftUpperLeg: ['hips', [0.1, -0.05, 0]], leftLowerLeg: ['leftUpperLeg', [0, -0.4, 0]], leftFoot: ['leftLowerLeg', [0, -0.4, 0]],
  rightUpperLeg: ['hips', [-0.1, -0.05, 0]], rightLowerLeg: ['rightUpperLeg', [0, -0.4, 0]], rightFoot: ['rightLowerLeg', [0, -0.4, 0]],
  leftUpperArm: ['spine', [0.2, 0.3, 0]], leftLowerArm: ['leftUpperArm', [0.25, 0, 0]], leftHand: ['leftLowerArm', [0.25, 0, 0]],
  rightUpperArm: ['spine', [-0.2, 0.3, 0]], rightLowerArm: ['rightUpperArm', [-0.25, 0, 0]], rightHand: ['rightLowerArm', [-0.25, 0, 0]],
};

function gltfJson(withVrm) {
  const nodes = BONES.map((name) => ({ name, translation: SKELETON[name][1] }));
  BONES.forEach((name, i) => {
    const parent = SKELETON[name][0];
    if (parent) (nodes[BONES.indexOf(parent)].children ??= []).push(i);
  });
  const meshNode = nodes.push({ name: 'body', mesh: 0 }) - 1;
  const json = {
    asset: { version: '2.0', generator: 'mnera tests' },
    scene: 0,
    scenes: [{ nodes: [0, meshNode] }],
    nodes,
    meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }],
    buffers: [{ byteLength: 36 }],
    bufferViews: [{ buffer: 0, byteOffset: 0, byteLength: 36 }],
    accessors: [{ bufferView: 0, componentType: 5126, count: 3, type: 'VEC3', min: [-0.3, 0, 0], max: [0.3, 1.7, 0] }],
  };
  if (withVrm) {
    json.extensionsUsed = ['VRMC_vrm'];
    json.extensions = {
      VRMC_vrm: {
        specVersion: '1.0',
        meta: { name: 'Tiny', version: '1', authors: ['mnera tests'], licenseUrl: 'https://vrm.dev/licenses/1.0/', avatarPermission: 'onlyAuthor', commercialUsage: 'personalNonProfit', modification: 'prohibited', allowRedistribution: false, creditNotation: 'required' },
        humanoid: { humanBones: Object.fromEntries(BONES.map((name, i) => [name, { node: i }])) },
      },
    };
  }
  return json;
}

function glb(json) {
  const positions = Buffer.alloc(36);
  [-0.3, 0, 0, 0.3, 0, 0, 0, 1.7, 0].forEach((v, i) => positions.writeFloatLE(v, i * 4));
  let text = Buffer.from(JSON.stringify(json), 'utf8');
  if (text.length % 4) text = Buffer.concat([text, Buffer.alloc(4 - (text.length % 4), 0x20)]);
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32LE(data.length, 0);
    head.writeUInt32LE(type, 4);
    return Buffer.concat([head, data]);
  };
  const body = Buffer.concat([chunk(0x4e4f534a, text), chunk(0x004e4942, positions)]);
  const header = Buffer.alloc(12);
  header.writeUInt32LE(0x46546c67, 0);
  header.writeUInt32LE(2, 4);
  header.writeUInt32LE(12 + body.length, 8);
  return Buffer.concat([header, body]);
}

// A VRM 1.0 model: the humanoid skeleton and one triangle.
export function vrmFile() {
  return glb(gltfJson(true));
}

// The same model as plain glTF binary, without VRM data.
export function glbFile() {
  return glb(gltfJson(false));
}
