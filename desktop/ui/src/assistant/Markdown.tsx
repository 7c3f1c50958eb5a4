// An answer as Markdown (GitHub extensions, single line breaks kept as spaces). Raw HTML in the
// answer is shown as its text, never rendered; links open in a new window without the opener.
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';

// Removes the engine's "[SOURCE ...]" markers with one line feed after each.
export function stripSourceMarkers(text: string): string {
  return text.replace(/\[SOURCE [^\]]*\]\n?/g, '');
}

// Raw HTML is escaped by the renderer (shown as its text) as long as no raw-HTML plug-in is added
// and skipHtml stays off.
export default function Markdown({ text }: { text: string }) {
  return (
    <div className="orvane-panel__markdown">
      <ReactMarkdown
        remarkPlugins={[remarkGfm]}
        skipHtml={false}
        components={{ a: ({ node: _node, ...props }) => <a {...props} target="_blank" rel="noopener noreferrer" /> }}
      >
        {stripSourceMarkers(text)}
      </ReactMarkdown>
    </div>
  );
}
