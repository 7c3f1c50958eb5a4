// An answer as Markdown (GitHub extensions, single line breaks kept as spaces). Raw HTML in the
// answer is shown as its text, never rendered; links open in a new window without the opener.
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';

// Removes the engine's "[SOURCE ...]" markers with one line feed after each.
export function stripSourceMarkers(text: string): string {
  return text.replace(/\[SOURCE [^\]]*\]\n?/g, '');
}

// Raw HTML nodes become plain text nodes, so their markup shows as written.
function remarkHtmlAsText() {
  return (tree: any) => {
    const visit = (node: any) => {
      if (!node || !Array.isArray(node.children)) return;
      for (const child of node.children) {
        if (child.type === 'html') child.type = 'text';
        else visit(child);
      }
    };
    visit(tree);
  };
}

export default function Markdown({ text }: { text: string }) {
  return (
    <div className="orvane-panel__markdown">
      <ReactMarkdown
        remarkPlugins={[remarkGfm, remarkHtmlAsText]}
        skipHtml={false}
        components={{ a: ({ node: _node, ...props }) => <a {...props} target="_blank" rel="noopener noreferrer" /> }}
      >
        {stripSourceMarkers(text)}
      </ReactMarkdown>
    </div>
  );
}
